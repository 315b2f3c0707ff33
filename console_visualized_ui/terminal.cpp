// SPDX-License-Identifier: GPL-2.0-or-later
#include "terminal.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#include "dialog_api.h"
#include "dp_assert.h"
#include "shell.h"

#include <term.h>

namespace {

// Filled once at start-up, read by the handlers: only what a signal
// handler may use (a descriptor, a byte string, a termios).
int terminal_fd = -1;
struct termios shell_modes;
char leave_sequence[256];  // normal attributes, cursor shown, keypad off, screen cleared, full screen left
size_t leave_length;

std::atomic<bool> stop_by_render_thread{false};
std::atomic<bool> stop_requested{false};
std::atomic<bool> resize_noted{false};
struct sigaction curses_winch_action;

// A terminfo string without its padding ("$<5>"), appended to the leave
// sequence.
void append_capability(const char *name)
{
    const char *cap = tigetstr(const_cast<char *>(name));
    if (cap == nullptr || cap == reinterpret_cast<const char *>(-1))
        return;
    for (const char *p = cap; *p != '\0'; ++p) {
        if (p[0] == '$' && p[1] == '<') {
            const char *end = std::strchr(p, '>');
            if (end != nullptr) {
                p = end;
                continue;
            }
        }
        if (leave_length + 1 < sizeof leave_sequence)
            leave_sequence[leave_length++] = *p;
    }
}

void write_all(const char *bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(terminal_fd, bytes, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// A termination signal outside a test run (during one, the runner takes
// them): the terminal as the shell had it, the screen cleared, and the
// process ends as that signal, so that the shell sees why.
void leave_on_signal(int sig)
{
    write_all(leave_sequence, leave_length);
    tcsetattr(terminal_fd, TCSANOW, &shell_modes);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

void on_stop(int)
{
    const int saved_errno = errno;
    if (stop_by_render_thread.load(std::memory_order_acquire))
        stop_requested.store(true, std::memory_order_release);
    else
        terminal_suspend();
    errno = saved_errno;
}

void on_resize(int sig)
{
    resize_noted.store(true, std::memory_order_release);
    // Curses's own handler makes its next key read report KEY_RESIZE, which
    // the dialog library's boxes lay themselves out again on.
    if (curses_winch_action.sa_handler != SIG_DFL && curses_winch_action.sa_handler != SIG_IGN) {
        if (curses_winch_action.sa_flags & SA_SIGINFO)
            curses_winch_action.sa_sigaction(sig, nullptr, nullptr);
        else
            curses_winch_action.sa_handler(sig);
    }
}

void install(int sig, void (*handler)(int), int flags, struct sigaction *previous)
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    DP_ASSERT(sigaction(sig, &action, previous) == 0);
}

}  // namespace

void terminal_install_handlers(void)
{
    terminal_fd = dialog_state.screen_output != nullptr ? fileno(dialog_state.screen_output)
                                                        : STDOUT_FILENO;
    // The modes curses found, and will restore at its end.
    reset_shell_mode();
    DP_ASSERT(tcgetattr(terminal_fd, &shell_modes) == 0 || errno == ENOTTY);
    reset_prog_mode();
    for (const char *cap : {"sgr0", "cnorm", "rmkx", "clear", "rmcup"})
        append_capability(cap);

    for (int sig : {SIGINT, SIGTERM, SIGQUIT, SIGHUP})
        install(sig, leave_on_signal, 0, nullptr);
    // The key read goes on after a stop as if nothing had happened...
    install(SIGTSTP, on_stop, SA_RESTART, nullptr);
    // ...but a resize must interrupt it: curses then reports KEY_RESIZE.
    install(SIGWINCH, on_resize, 0, &curses_winch_action);
}

void terminal_stops_by_render_thread(bool on)
{
    stop_by_render_thread.store(on, std::memory_order_release);
    // A stop asked for as the render thread ended is the caller's now.
    if (!on && stop_requested.exchange(false, std::memory_order_acq_rel))
        terminal_suspend();
}

bool terminal_stop_requested(void)
{
    return stop_requested.exchange(false, std::memory_order_acq_rel);
}

void terminal_suspend(void)
{
    endwin();
    // The dialog library keeps curses off the terminal's alternate screen:
    // cleared, the screen is the shell's again.
    write_all(leave_sequence, leave_length);
    struct sigaction stop_default {}, mine;
    stop_default.sa_handler = SIG_DFL;
    sigemptyset(&stop_default.sa_mask);
    sigaction(SIGTSTP, &stop_default, &mine);
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTSTP);
    pthread_sigmask(SIG_UNBLOCK, &set, &old);
    raise(SIGTSTP);
    // Continued.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGTSTP, &mine, nullptr);
    // The terminal may have been resized meanwhile.
    terminal_update_size();
    wrefresh(curscr);
}

bool terminal_resized(void) { return resize_noted.exchange(false, std::memory_order_acq_rel); }

bool terminal_update_size(void)
{
    struct winsize size {};
    if (ioctl(terminal_fd, TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
        return false;
    if (size.ws_row == LINES && size.ws_col == COLS)
        return false;
    resizeterm(size.ws_row, size.ws_col);
    return true;
}
