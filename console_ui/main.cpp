// SPDX-License-Identifier: GPL-2.0-or-later
// vardo-cli: numbered prompts on standard input, one line per block on
// standard output, library messages on standard error.
#include <signal.h>
#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dp_assert.h"
#include "block_lines.h"
#include "command_line.h"
#include "escaped_log.h"
#include "input.h"
#include "menu_session.h"
#include "libdiskprobe.h"
#include "output_check.h"
#include "base/standard_fds.h"
#include "base/terminal_text.h"
#include "record/smart_menu_report.h"
#include "base/version.h"

namespace {

enum Action { ACTION_EXIT = 0, ACTION_SMART = 1, ACTION_READ = 2, ACTION_ZERO = 3 };

// Built once at start-up; lives until the process exits.
DP_DevList *dev_list_global = nullptr;

// The model and the kernel name come from the device and the kernel: shown
// escaped, so that no control sequence in them reaches the terminal. A disk
// without a model file has no model text.
std::string model_text(const DP_Dev *dev)
{
    return dev->model_str ? terminal_safe(dev->model_str) : std::string();
}

std::string name_text(const DP_Dev *dev) { return terminal_safe(dev->dev_fs_name); }

[[noreturn]] void exit_with(const char *message, int status)
{
    std::puts(message);
    output_exit(status);
}

void flush_prompt() { output_exit_if_lost(); }

// Keys typed while a test ran must not answer a prompt the user has not
// seen: what the terminal holds and what stdio has read ahead are dropped.
// Piped input is a script of answers and stays as it is.
void discard_typed_ahead_input()
{
    if (!isatty(STDIN_FILENO))
        return;
    tcflush(STDIN_FILENO, TCIFLUSH);
    __fpurge(stdin);
}

void print_device_list(DP_DevList *list)
{
    for (int i = 0; i < dp_dev_list_size(list); ++i) {
        DP_Dev *dev = dp_dev_list_get_entry(list, i);
        std::printf("#%d: %s %s %llu bytes\n", i, name_text(dev).c_str(), model_text(dev).c_str(),
                    static_cast<unsigned long long>(dev->capacity));
    }
}

// Nothing is printed when smartctl gives no report; why it gave none or only
// part of one, where smartctl cannot say so itself, goes to standard error.
void show_smart(DP_Dev *dev)
{
    const SmartMenuReport report = smart_menu_report({"-A", "-i"}, dev->dev_path);
    if (report.text)
        std::printf("%s\n", terminal_safe_lines(report.text->c_str()).c_str());
    if (!report.trouble.empty()) {
        (void)output_flush();
        std::fprintf(stderr, "%s: %s\n", terminal_safe(dev->dev_path).c_str(), report.trouble.c_str());
    }
}

void confirm_and_zerofill(DP_Dev *dev)
{
    discard_typed_ahead_input();
    std::printf("This will destroy all data on device %s (%s). Are you sure? (y/n)\n",
                name_text(dev).c_str(), model_text(dev).c_str());
    flush_prompt();
    // Only a lower-case y writes; the rest of the line stays unread.
    if (input_read_answer(stdin) == 'y')
        menu_session_run(dev, SessionTest::write_zeros, zerofill_print_cb);
}

void perform(int action, DP_Dev *dev)
{
    switch (action) {
    case ACTION_SMART:
        show_smart(dev);
        break;
    case ACTION_READ:
        menu_session_run(dev, SessionTest::read, readtest_print_cb);
        break;
    case ACTION_ZERO:
        confirm_and_zerofill(dev);
        break;
    default:
        std::puts("Wrong action index");
        break;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (!standard_fds_ensure_open())
        return 1;
    // A closed pipe on the output ends the printing, not a test that is
    // writing a disk: the failed write says EPIPE, which is reported.
    signal(SIGPIPE, SIG_IGN);
    if (argc > 1)
        return cli_command_line(argc, argv);
    std::printf("vardo-cli, VARDO rev. %s\n", VARDO_REVISION);
    DP_ASSERT(dp_init() == 0);
    dp_log_set_callback(log_escaped_to_stderr);
    dev_list_global = dp_dev_list();
    DP_DevList *list = dev_list_global;
    if (dp_dev_list_size(list) == 0)
        exit_with("No devices found", 0);

    for (;;) {
        std::printf("\nChoose action #:\n0) Exit\n1) Show SMART attributes\n2) Perform read "
                    "test\n3) Perform 'write zeros' test\n");
        flush_prompt();
        int action;
        if (!input_read_int(stdin, &action))
            exit_with("Wrong input for action index", 1);
        if (action == ACTION_EXIT)
            exit_with("Exiting due to chosen action", 0);

        print_device_list(list);
        std::printf("Choose device by #:\n");
        flush_prompt();
        int index;
        if (!input_read_int(stdin, &index))
            exit_with("Wrong input for device index", 1);
        DP_Dev *dev = dp_dev_list_get_entry(list, index);
        if (dev == nullptr) {
            std::printf("No device with index %d\n", index);
            output_exit(1);
        }
        perform(action, dev);
    }
}
