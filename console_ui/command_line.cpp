// SPDX-License-Identifier: GPL-2.0-or-later
#include "command_line.h"

#include <cstdio>
#include <string>

#include "base/held_folders.h"
#include "base/terminal_text.h"
#include "disks/disk_list_output.h"
#include "writers/metrics_prom.h"
#include "options.h"
#include "writers/html_command.h"
#include "writers/picture_command.h"
#include "writers/report_files.h"
#include "patrol.h"
#include "rewrite_failing.h"
#include "unattended.h"

namespace {

// Held from here to the end: a path swapped during the run changes
// nothing of where its files go.
bool hold_output_folders(const CliOptions &options, std::string *error)
{
    // A folder that was not asked for is empty here and counts as held. The report folder comes
    // first; when it cannot be held, the metrics folder is not tried and the caller prints the
    // reason left in error.
    return (options.report_dir.empty() || output_folder_hold(options.report_dir, error)) &&
           (options.metrics_dir.empty() || output_folder_hold(options.metrics_dir, error));
}

}  // namespace

// Parses once, then hands over to one mode whose return value becomes the exit status. Whatever is
// refused before a mode starts ends in status 1 with its reason on standard error.
int cli_command_line(int argc, char **argv)
{
    CliOptions options;
    std::string error;
    if (cli_options_parse(argc, argv, &options, &error) != 0) {
        cli_print_usage_error(stderr, error);
        return 1;
    }
    switch (options.mode) {
    case CliMode::help:
        cli_print_help(stdout);
        // The flush makes a failed write show here: help sent to a full disk ends in status 1, not
        // 0.
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CliMode::version:
        cli_print_version(stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case CliMode::list:
        return disk_list_command(stdout, options.json);
    case CliMode::read:
    case CliMode::write_zeros:
        // Checked before any test starts, not after an hour-long one.
        if (!options.report_dir.empty() && !report_dir_usable(options.report_dir, &error)) {
            std::fprintf(stderr, "vardo-cli: %s\n", terminal_safe(error).c_str());
            return 1;
        }
        if (!options.metrics_dir.empty()) {
            // This check hands back its reason as text, empty when the folder will do, so error is
            // both the result and the message.
            error = metrics_dir_problem(options.metrics_dir);
            if (!error.empty()) {
                std::fprintf(stderr, "vardo-cli: %s\n", terminal_safe(error).c_str());
                return 1;
            }
        }
        // Held after both checks and before the run, so a folder that was refused is not held and
        // the run starts with its folders in hand.
        if (!hold_output_folders(options, &error)) {
            std::fprintf(stderr, "vardo-cli: %s\n", terminal_safe(error).c_str());
            return 1;
        }
        return unattended_run(options);
    case CliMode::picture:
        return picture_command(options.picture_report, options.picture_svg, stderr);
    case CliMode::html:
        return html_command(options.html_dir, stderr);
    case CliMode::rewrite:
        // Only the report folder is checked, because the option table refuses --metrics with a
        // rewrite; metrics_dir is then empty and hold_output_folders passes over it.
        if (!options.report_dir.empty() && !report_dir_usable(options.report_dir, &error)) {
            std::fprintf(stderr, "vardo-cli: %s\n", terminal_safe(error).c_str());
            return 1;
        }
        if (!hold_output_folders(options, &error)) {
            std::fprintf(stderr, "vardo-cli: %s\n", terminal_safe(error).c_str());
            return 1;
        }
        return rewrite_failing_run(options);
    case CliMode::patrol:
        return patrol_run(options);
    // The mode stays at interactive when no argument chose another. The prompts belong to a run
    // without arguments, so this path ends in status 1.
    case CliMode::interactive:
        break;
    }
    return 1;
}
