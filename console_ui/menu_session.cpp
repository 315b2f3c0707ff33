// SPDX-License-Identifier: GPL-2.0-or-later
#include "menu_session.h"

#include <cstdio>
#include <string>

#include "base/terminal_text.h"
#include "output_check.h"

namespace {

void say_on_stdout(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    // A lost output is reported by the main loop's next prompt.
    (void)output_flush();
}

SessionRequest request_of(const DP_Dev *dev, SessionTest test)
{
    SessionRequest request;
    request.devices = {dev->dev_path};
    request.listed = dev;
    request.test = test;
    request.confirmed = test == SessionTest::write_zeros;  // the prompt asked
    request.outputs.smart = false;  // the prompts read SMART only when asked to
    return request;
}

SessionHooks hooks_of(DP_ProgressCb cb)
{
    SessionHooks hooks;
    hooks.say = [](const std::string &text) {
        std::fprintf(stderr, "%s\n", terminal_safe_lines(text.c_str()).c_str());
    };
    hooks.say_output = [](const std::string &lines) { std::fputs(lines.c_str(), stderr); };
    hooks.not_tested = [](const std::string &, const std::string &) {};  // told after the run
    hooks.block_done = cb;
    return hooks;
}

// The prompts' lines for a disk that was not tested: "Action init fail"
// where the library could not open it, the documented line of a worker
// that could not be started, else the disk and the reason.
void tell_not_tested(const SessionResult &result)
{
    if (result.setup_call != nullptr) {
        say_on_stdout(std::string(result.setup_call) + " failed: " + std::to_string(result.setup_errno) + "\n");
        return;
    }
    if (result.disks.empty()) {
        say_on_stdout("Action init fail\n");
        return;
    }
    const SessionDisk &disk = result.disks[0];
    const std::string reason = terminal_safe(disk.path) + " not tested: " + terminal_safe(disk.not_tested) + "\n";
    if (disk.open_error)
        say_on_stdout("Action init fail\n");
    else if (disk.record != nullptr)
        say_on_stdout("dp_action_perform_loop_detached fail\n" + reason);
    else
        say_on_stdout(reason);
}

}  // namespace

int menu_session_run(const DP_Dev *dev, SessionTest test, DP_ProgressCb cb)
{
    const SessionResult result = session_run(request_of(dev, test), hooks_of(cb));
    const bool tested = !result.refused && result.setup_call == nullptr && !result.disks.empty() &&
                        result.disks[0].not_tested.empty();
    if (tested)
        return 0;
    tell_not_tested(result);
    return 1;
}
