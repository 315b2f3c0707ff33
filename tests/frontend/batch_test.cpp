// SPDX-License-Identifier: GPL-2.0-or-later
// A disk slower than its batch: compared only with disks of its model and
// size whose tests ran through, against the median of the others, and at
// most weak for that alone.
#include <gtest/gtest.h>

#include "record/batch.h"
#include "writers/batch_table.h"

namespace {

constexpr uint64_t TB = 4000787030016;
constexpr double MB = 1e6;

BatchMember member(const char *model, uint64_t size, double mb_per_s, bool complete = true)
{
    return {model, size, mb_per_s * MB, complete};
}

TEST(Batch, ADiskBelowHalfTheMedianOfItsSiblingsIsSlower)
{
    const struct {
        const char *what;
        std::vector<BatchMember> members;
        std::vector<bool> slower;
    } cases[] = {
        {"three of a model, one far behind", {member("ST4000", TB, 314), member("ST4000", TB, 142), member("ST4000", TB, 58)},
         {false, false, true}},
        // 58 against the median of 314 and 142 (228): below 114.
        {"just above half the median", {member("ST4000", TB, 200), member("ST4000", TB, 200), member("ST4000", TB, 101)},
         {false, false, false}},
        {"two disks", {member("ST4000", TB, 100), member("ST4000", TB, 40)}, {false, true}},
        {"another size is another batch", {member("ST4000", TB, 314), member("ST4000", TB / 2, 58)}, {false, false}},
        {"another model is another batch", {member("ST4000", TB, 314), member("WD40", TB, 58)}, {false, false}},
        {"no model, no batch", {member("", TB, 314), member("", TB, 58)}, {false, false}},
        {"padding is no other model", {member("ST4000  ", TB, 314), member("ST4000", TB, 58)}, {false, true}},
        // A stopped test's rate says nothing: it is neither judged nor a yardstick.
        {"a stopped disk is left out", {member("ST4000", TB, 314), member("ST4000", TB, 20, false),
                                        member("ST4000", TB, 300)}, {false, false, false}},
        {"alone", {member("ST4000", TB, 58)}, {false}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<BatchFinding> found = batch_findings(c.members);
        ASSERT_EQ(found.size(), c.slower.size());
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(found[i].slower, c.slower[i]) << "disk " << i;
    }
    const std::vector<BatchFinding> three = batch_findings(cases[0].members);
    EXPECT_DOUBLE_EQ(three[2].median_of_others, 228 * MB);
}

TEST(Batch, SlowerMakesAtMostWeakWithItsReason)
{
    const BatchFinding slower{true, 58.04 * MB, 228.0 * MB};
    const char *reason = "slower than its batch: 58.0 MB/s against a median of 228.0 MB/s";
    for (const Verdict before : {Verdict::healthy, Verdict::weak, Verdict::failing, Verdict::interrupted}) {
        SCOPED_TRACE(verdict_name(before));
        VerdictResult v{before, {"what the test found"}};
        batch_apply(v, slower);
        EXPECT_EQ(v.verdict, before == Verdict::healthy ? Verdict::weak : before);
        EXPECT_EQ(v.reasons, (std::vector<std::string>{"what the test found", reason}));
    }
    VerdictResult fine{Verdict::healthy, {"fine"}};
    batch_apply(fine, BatchFinding{false, 300 * MB, 228 * MB});
    EXPECT_EQ(fine.verdict, Verdict::healthy);
    EXPECT_EQ(fine.reasons.size(), 1u);
}

TEST(BatchTable, OneAlignedRowADiskTheSlowerMarked)
{
    const std::vector<BatchRow> rows = {
        {"/dev/sdb", "ZC1001", "healthy", 314.2e6, 0, 0, false},
        {"/dev/sdc", std::nullopt, "failing", 142.0e6, 3, 12, false},
        {"/dev/sdd", "ZC1\x1b[2J", "weak", 58.0e6, 0, 0, true},
        {"/dev/sde", std::nullopt, "not tested", std::nullopt, 0, 0, false},
    };
    EXPECT_EQ(batch_table_text(rows),
              "Batch:\n"
              "  DEVICE    SERIAL      VERDICT      MB/s  SLOW  FAILING\n"
              "  /dev/sdb  ZC1001      healthy     314.2     0        0\n"
              "  /dev/sdc  -           failing     142.0     3       12\n"
              "  /dev/sdd  ZC1\\x1b[2J  weak         58.0     0        0  slower than its batch\n"
              "  /dev/sde  -           not tested      -     -        -\n");
}

}  // namespace
