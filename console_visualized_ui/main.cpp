// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-curses: the full-screen disk checker. Menus and boxes through the
// dialog library; during a test a live map of the disk.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "disks/device_path.h"
#include "libdiskprobe.h"
#include "menus.h"
#include "options.h"
#include "writers/report_files.h"
#include "screen_session.h"
#include "shell.h"
#include "base/held_folders.h"
#include "base/standard_fds.h"
#include "base/terminal_text.h"
#include "session/resume.h"
#include "writers/report_trust.h"
#include "screen_flows.h"

namespace {

enum Action { ACTION_EXIT = 0, ACTION_SMART = 1, ACTION_READ = 2, ACTION_ZERO = 3 };

// Built once; lives until the process exits, like the library's context.
DP_DevList *dev_list_global;
// --resume: the kept test, taken up by the first test of its disk.
std::optional<ResumePoint> resume_global;

// The devices named on the command line, each checked before the screen is
// taken; null with the reasons on standard error when one is not usable.
DP_DevList *given_devices(const std::vector<std::string> &paths)
{
    std::vector<BlockDevice> devices;
    bool all_usable = true;
    for (const std::string &path : paths) {
        std::string error;
        if (auto device = block_device_at(path, &error))
            devices.push_back(*device);
        else {
            std::fprintf(stderr, "vardo-curses: %s\n", error.c_str());
            all_usable = false;
        }
    }
    return all_usable ? block_devices_to_dp_list(devices) : nullptr;
}

std::optional<ResumePoint> kept_test(const std::string &path, std::string *error);

// The device list to show, or the exit status when the command line asks
// for no menus (help, version, a usage error).
int take_command_line(int argc, char **argv, DP_DevList **given)
{
    CursesOptions options;
    std::string error;
    if (curses_options_parse(argc, argv, &options, &error) != 0) {
        curses_print_usage_error(stderr, error);
        return 1;
    }
    switch (options.mode) {
    case CursesMode::help:
        curses_print_help(stdout);
        return 0;
    case CursesMode::version:
        curses_print_version(stdout);
        return 0;
    case CursesMode::interactive:
        break;
    }
    if (!options.report_dir.empty()) {
        // Checked before the screen is taken, not after an hour-long test.
        if (!report_dir_usable(options.report_dir, &error) || !output_folder_hold(options.report_dir, &error)) {
            std::fprintf(stderr, "vardo-curses: %s\n", error.c_str());
            return 1;
        }
        screen_report_keep_in(options.report_dir);
        screen_session_say_waits(true);
    }
    ScreenTestOptions test;
    test.queue_depth = options.queue_depth;
    test.write_cache = options.write_cache;
    test.verify = options.verify;
    test.pattern = options.pattern;
    test.metrics_dir = options.metrics_dir;
    test.max_errors = options.max_errors;
    test.narrow_limit = options.narrow_limit.value_or(0);
    test.info_lines = curses_options_extend_screen(options);
    test.overview = options.overview;
    test.watch_temperature = options.max_temp_c.has_value();
    test.max_temp_c = options.max_temp_c;
    if (!options.metrics_dir.empty() && !output_folder_hold(options.metrics_dir, &error)) {
        std::fprintf(stderr, "vardo-curses: %s\n", error.c_str());
        return 1;
    }
    screen_session_set_options(test);
    if (!options.resume_report.empty()) {
        resume_global = kept_test(options.resume_report, &error);
        if (!resume_global) {
            std::fprintf(stderr, "vardo-curses: --resume %s\n", terminal_safe(error).c_str());
            return 1;
        }
        screen_session_resume_next(&*resume_global);
    }
    if (options.devices.empty())
        return -1;
    screen_session_say_waits(true);
    *given = given_devices(options.devices);
    return *given != nullptr ? -1 : 1;
}

// The kept report of --resume, of either test: taken up as the test it
// names; none with the reason.
std::optional<ResumePoint> kept_test(const std::string &path, std::string *error)
{
    DiskRecord named;
    VerdictResult verdict;
    if (!report_load_trusted(path, named, verdict, error))
        return std::nullopt;
    return resume_point_load(path, named.test, error);
}

// The disk of the kept report in the device menu's list: the one DEVICE
// given, else the machine's disk of the report's path or kernel name (the
// record then names it as the menu did in the kept run); null when none is.
DP_Dev *resumed_disk(bool given)
{
    if (given)
        return dp_dev_list_get_entry(dev_list_global, 0);
    const RecordDevice &kept = resume_global->kept.device;
    for (int i = 0; i < dp_dev_list_size(dev_list_global); ++i) {
        DP_Dev *dev = dp_dev_list_get_entry(dev_list_global, i);
        if (kept.path == dev->dev_path || kept.name == dev->dev_fs_name)
            return dev;
    }
    return nullptr;
}

// With --resume the test screen opens at once on the report's disk, the
// kept test's own (a write test after its confirmation); then the menus.
void run_resumed_test(bool given)
{
    if (!resume_global)
        return;
    DP_Dev *dev = resumed_disk(given);
    if (dev == nullptr) {
        const std::string text = terminal_safe(resume_global->path) + " is of " +
                                 terminal_safe(resume_global->kept.device.path) +
                                 ", which is not among the machine's disks: give its DEVICE.";
        message_box("Error", text.c_str());
        screen_session_resume_next(nullptr);
        return;
    }
    if (resume_global->kept.test == "read")
        render_test_readtest(dev);
    else
        render_test_zerofill(dev);
    screen_session_resume_next(nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    if (!standard_fds_ensure_open())
        return 1;
    DP_DevList *given = nullptr;
    if (argc > 1) {
        const int status = take_command_line(argc, argv, &given);
        if (status >= 0)
            return status;
    }
    global_init();
    dev_list_global = given != nullptr ? given : dp_dev_list();
    run_resumed_test(given != nullptr);
    for (;;) {
        const int index = menu_choose_device(dev_list_global);
        if (index < 0)
            return 0;
        DP_Dev *dev = dp_dev_list_get_entry(dev_list_global, index);
        const int action = menu_choose_action();
        if (action < 0)
            return 0;
        switch (action) {
        case ACTION_EXIT:
            return 0;
        case ACTION_SMART:
            show_smart_attrs(dev);
            break;
        case ACTION_READ:
            render_test_readtest(dev);
            break;
        case ACTION_ZERO:
            render_test_zerofill(dev);
            break;
        default:
            message_box("Error", "Wrong action index");
            break;
        }
    }
}
