// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/batch.h"

#include <algorithm>
#include <cstdio>

namespace {

// Compares each disk's rate with the median of the other disks of its batch: same model without
// trailing blanks, same capacity, and a complete pass long enough to time. batch_findings returns
// one finding per member, in the order of the members, with either a median or the reason for not
// comparing. batch_apply then carries a finding marked slower into that disk's verdict.
std::string trimmed(const std::string &text)
{
    const size_t end = text.find_last_not_of(" \t");
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// An unknown model is one of its own: two disks without one are of one
// batch when their sizes are.
bool rate_known(const BatchMember &m) { return m.complete && m.pass_seconds >= BATCH_MIN_PASS_SECONDS; }

bool same_batch(const BatchMember &a, const BatchMember &b)
{
    return rate_known(a) && rate_known(b) && trimmed(a.model) == trimmed(b.model) &&
           a.capacity_bytes == b.capacity_bytes;
}

// Takes a copy, since it sorts. The list must not be empty: n / 2 - 1 would wrap round. For 100,
// 200, 300 and 400 it gives (200 + 300) / 2 = 250.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

std::vector<BatchFinding> batch_findings(const std::vector<BatchMember> &members)
{
    std::vector<BatchFinding> findings(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
        std::vector<double> others;
        // The disk's own rate is left out, so that a slow disk in a small batch does not pull down
        // the median it is measured against.
        for (size_t j = 0; j < members.size(); ++j)
            if (j != i && same_batch(members[i], members[j]))
                others.push_back(members[j].bytes_per_second);
        BatchFinding &f = findings[i];
        f.bytes_per_second = members[i].bytes_per_second;
        f.by_size = trimmed(members[i].model).empty();
        // Tested before the empty list: a disk that did not complete matches no other, and would
        // otherwise be reported as having no peers.
        if (!members[i].complete) {
            f.not_compared = "its test did not run through";
            continue;
        }
        if (!rate_known(members[i])) {
            char text[96];
            std::snprintf(text, sizeof text, "its pass took %.2f s, too short to tell its rate",
                          members[i].pass_seconds);
            f.not_compared = text;
            continue;
        }
        if (others.empty()) {
            f.not_compared = f.by_size ? "no model known, and no other disk of its size without one ran through"
                                       : "no other disk of its model and size ran through";
            continue;
        }
        f.median_of_others = median(others);
        // Strictly less than half: against a median of 200 MB/s, 99 is slower and 100 is not.
        f.slower = members[i].bytes_per_second < f.median_of_others / 2;
    }
    return findings;
}

void batch_apply(VerdictResult &verdict, const BatchFinding &finding)
{
    if (!finding.slower)
        return;
    char text[160];
    std::snprintf(text, sizeof text, "slower than its batch: %.1f MB/s against a median of %.1f MB/s",
                  finding.bytes_per_second / 1e6, finding.median_of_others / 1e6);
    verdict.reasons.push_back(text);
    // Only a healthy verdict is lowered; any other stays as it is and just gains the reason.
    if (verdict.verdict == Verdict::healthy)
        verdict.verdict = Verdict::weak;
}
