// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/smart_menu_report.h"

namespace {

// Turns one smartctl run into a menu's text and, where it fell short, the reason. A cut run keeps
// its partial output, a timed-out one drops it, and otherwise text is set only for a completed run
// that printed something. Seconds round up: 1500 ms reads "2 s".
std::string seconds_text(int ms) { return std::to_string((ms + 999) / 1000) + " s"; }

std::string bytes_text(size_t bytes)
{
    if (bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

SmartMenuReport smart_menu_report(const std::vector<std::string> &options, const std::string &device,
                                  int timeout_ms, size_t output_limit)
{
    const SmartctlRun run = smartctl_run(options, device, timeout_ms, output_limit);
    SmartMenuReport report;
    // Tested before timed_out, so a run with both flags keeps its text.
    if (run.cut) {
        report.text = run.output;
        report.trouble = "smartctl's report was cut after its first " + bytes_text(output_limit);
        return report;
    }
    if (run.timed_out) {
        report.trouble = "smartctl did not end within " + seconds_text(timeout_ms) + "; it was stopped";
        return report;
    }
    if (run.completed && !run.output.empty())
        report.text = run.output;
    return report;
}
