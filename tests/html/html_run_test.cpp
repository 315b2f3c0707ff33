// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli --report DIR --html at the end of a batch of fault disks: the
// folder's pages with every report of the run and its verdict, said on
// standard error; refused before any test without a report folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "page_text.h"
#include "rig.h"

namespace {

namespace fs = std::filesystem;

// Runs the vardo-cli program as a whole and judges it by its exit status, its standard error and
// the HTML pages it leaves behind. HtmlRun gives each test a report folder of its own; the first
// two tests put disks with chosen faults into a sandbox under names such as /dev/sdv, run a
// command there and search the written pages for exact pieces of markup. A change to the page
// markup therefore has to be made here too. The last test runs the program without the sandbox and
// expects a refusal in each case.
constexpr uint64_t BLOCK = 65536;
constexpr double RUN_TIMEOUT_S = 60;

using html_test::count_of;
using html_test::read_all;

class HtmlRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string missing = rig::missing_prerequisites(true);
        if (!missing.empty())
            GTEST_SKIP() << missing;
        // mkdtemp writes the chosen name into this array and makes the folder with mode 0700; 0755
        // then lets other users read it while only the owner can write.
        char name[] = "/tmp/vardo-rig-reports-html-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir_ = name;
        fs::permissions(dir_, fs::perms(0755));
    }
    void TearDown() override
    {
        // Also runs after a skipped SetUp, when dir_ is still empty. The error_code form keeps a
        // failed removal from throwing out of TearDown.
        std::error_code ignored;
        if (!dir_.empty())
            fs::remove_all(dir_, ignored);
    }
    std::string dir_;
};

TEST_F(HtmlRun, ABatchEndsWithThePagesOfItsFolder)
{
    rig::FaultyDisk bad(64 * BLOCK, {{9, 9}}, {});
    rig::FaultyDisk good(64 * BLOCK, {}, {});
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", bad.device(), bad.size());
    sandbox.add_disk("sdw", good.device(), good.size());
    const rig::Result r = rig::run(
        sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdv", "/dev/sdw", "--no-smart", "--report", dir_, "--html"}),
        "", RUN_TIMEOUT_S);
    // One bad disk is enough to make the batch exit with 2; the healthy disk alone gives 0 further
    // down.
    EXPECT_EQ(r.exit_status, 2) << r.err;
    EXPECT_NE(r.err.find("Pages: " + dir_ + "/index.html (2 reports)"), std::string::npos) << r.err;
    const std::string index = read_all(dir_ + "/index.html");
    EXPECT_EQ(count_of(index, "<tr><td data-key=\"/dev/sd"), 2u);
    EXPECT_EQ(count_of(index, "<strong class=\"this-run\">this run</strong>"), 2u);
    EXPECT_EQ(count_of(index, "<td data-key=\"3 failing\"><span class=\"verdict failing\">"), 1u);
    EXPECT_EQ(count_of(index, "<td data-key=\"0 healthy\"><span class=\"verdict healthy\">"), 1u);
    size_t pages = 0;
    for (const auto &entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename();
        if (entry.path().extension() != ".html" || name == "index.html")
            continue;
        ++pages;
        const std::string page = read_all(entry.path());
        const bool of_bad = page.find("<h1>/dev/sdv ") != std::string::npos;
        // The rig takes block numbers, the page shows LBAs: a 65536-byte block holds 128 sectors
        // of 512 bytes, so block 9 runs from 9 * 128 = 1152 to 1279. The heading decides which
        // text is due, as directory order is unspecified.
        EXPECT_NE(page.find(of_bad ? "<td class=\"num\">1152</td><td class=\"num\">1279</td><td class=\"num\">1</td>"
                                   : "Failing blocks</h2>\n<p>None."),
                  std::string::npos)
            << name;
    }
    // Without this count a folder with no report pages would pass, as the loop would have checked
    // nothing.
    EXPECT_EQ(pages, 2u);

    // Quiet keeps the line to itself, not the pages.
    fs::remove(dir_ + "/index.html");
    const rig::Result quiet = rig::run(
        sandbox.command({VARDO_CLI_PATH, "--read", "/dev/sdw", "--no-smart", "--quiet", "--report", dir_, "--html"}),
        "", RUN_TIMEOUT_S);
    EXPECT_EQ(quiet.exit_status, 0) << quiet.err;
    EXPECT_EQ(quiet.err.find("Pages:"), std::string::npos) << quiet.err;
    // Every report of the folder, this run's marked and compared on its own.
    const std::string again = read_all(dir_ + "/index.html");
    // Two rows from the first run and one from this one. The old index.html was removed before, so
    // a run that wrote no index would leave the text empty and the count at 0.
    EXPECT_EQ(count_of(again, "<tr><td data-key=\"/dev/sd"), 3u);
    EXPECT_EQ(count_of(again, "<strong class=\"this-run\">this run</strong>"), 1u);
    EXPECT_NE(again.find("<h2>This run</h2>"), std::string::npos);
}

// A zero-fill read back: its page has the read-back's own histogram and
// the corrupt block as a mismatch of the read-back, at its LBA.
TEST_F(HtmlRun, AZeroFillsPageShowsItsReadBack)
{
    rig::ReadBackFaults faults;
    faults.corrupt = {{20, 20, 100}};
    rig::FaultyDisk disk(64 * BLOCK, {}, {}, faults);
    rig::Sandbox sandbox;
    sandbox.add_disk("sdv", disk.device(), disk.size());
    const rig::Result r =
        rig::run(sandbox.command({VARDO_CLI_PATH, "--write-zeros", "/dev/sdv", "--destroy", "/dev/sdv", "--verify",
                                  "--no-smart", "--quiet", "--report", dir_, "--html"}),
                 "", RUN_TIMEOUT_S);
    EXPECT_EQ(r.exit_status, 2) << r.err;
    std::string page;
    for (const auto &entry : fs::directory_iterator(dir_))
        if (entry.path().extension() == ".html" && entry.path().filename() != "index.html")
            page = read_all(entry.path());
    EXPECT_NE(page.find("<div class=\"plot read-back-histogram\">"), std::string::npos);
    // Corrupt block 20 starts at LBA 20 * 128 = 2560 and ends at 2687.
    EXPECT_NE(page.find("<tr><td class=\"num\">2560</td><td class=\"num\">2687</td><td class=\"num\">1</td>"
                        "<td>read_back</td><td>mismatch</td><td>read back other data, first at LBA 2560</td>"),
              std::string::npos)
        << page.substr(page.find("Failing blocks"), 600);
    EXPECT_NE(page.find("64 of 64 blocks read back, 63 as written, 1 other data, 0 unreadable"), std::string::npos);
}

// Nothing is tested or written without a report folder that can be trusted.
TEST_F(HtmlRun, WithoutATrustedReportFolderNothingIsTestedOrWritten)
{
    const std::string open_dir = dir_ + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0700), 0);
    // The umask can cut the mode given to mkdir, so chmod sets the full 0777, without the sticky
    // bit, for the last case.
    ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
    const struct {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--read", "/dev/sdv", "--html"}, "--html with a test needs --report DIR"},
        {{"--html"}, "--html needs the report folder DIR"},
        {{"--html", "a", "b"}, "--html needs the report folder DIR"},
        {{"--list", "--html"}, "--html goes with --report DIR and a test, or alone with a folder"},
        {{"--html", "/nonexistent-vardo-html"},
         "pages not written: /nonexistent-vardo-html: No such file or directory"},
        {{"--html", open_dir}, "without the sticky bit"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {VARDO_CLI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // No sandbox wraps this command, so device names mean the host's own: a new case has to be
        // one that is refused before a disk is touched.
        const rig::Result r = rig::run(argv, "", RUN_TIMEOUT_S);
        EXPECT_EQ(r.exit_status, 1) << c.reason;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(open_dir + "/index.html"));
}

}  // namespace
