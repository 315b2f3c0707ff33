// SPDX-License-Identifier: GPL-2.0-or-later
#include "unattended_progress.h"

#include <algorithm>
#include <cinttypes>

#include "base/print_stop.h"
#include "libdiskprobe.h"

namespace {

// Off a terminal (a log, a pipe) lines come at most this often.
constexpr double LOG_INTERVAL_S = 10;

// Takes the monotonic clock, so a change of the system's date cannot bend the intervals. When the
// nanoseconds went down, their negative difference makes up for the extra second: 1.9 s to 3.1 s
// is 2 - 0.8 = 1.2.
double seconds_since(const timespec &start)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec - start.tv_sec) +
           static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

}  // namespace

UnattendedProgress::UnattendedProgress(FILE *out, bool terminal, std::vector<std::string> labels)
    : out_(out), terminal_(terminal), labels_(std::move(labels)), ended_after_(labels_.size(), -1),
      no_answer_shown_(labels_.size(), false), stopping_shown_(labels_.size(), false)
{
    clock_gettime(CLOCK_MONOTONIC, &start_);
}

void UnattendedProgress::show(const std::vector<DiskRun> &runs, bool last, void *priv)
{
    static_cast<UnattendedProgress *>(priv)->draw(runs, last);
}

void UnattendedProgress::add_message(const std::string &lines)
{
    std::lock_guard<std::mutex> hold(messages_lock_);
    messages_ += lines;
}

// Swapping under the lock empties the queue in one step: each message is printed once, and a
// worker adding another never waits for the printing.
std::string UnattendedProgress::take_messages()
{
    std::lock_guard<std::mutex> hold(messages_lock_);
    std::string taken;
    taken.swap(messages_);
    return taken;
}

void UnattendedProgress::draw(const std::vector<DiskRun> &runs, bool last)
{
    const double now = seconds_since(start_);
    std::vector<ProgressFigures> figures;
    bool new_wait = false;
    for (size_t i = 0; i < runs.size(); ++i) {
        figures.push_back(progress_figures(runs[i], last, &ended_after_[i]));
        // Off a terminal a disk that stops answering gets a line at once,
        // not at the next interval.
        new_wait = new_wait || (figures.back().no_answer && !no_answer_shown_[i]) ||
                   (figures.back().stopping && !stopping_shown_[i]);
    }
    const std::string messages = take_messages();
    const bool lines_due = terminal_ || last || new_wait || last_lines_at_ < 0 ||
                           now - last_lines_at_ >= LOG_INTERVAL_S;
    if (!lines_due && messages.empty())
        return;
    std::string text;
    // Back to the first progress line drawn: the messages are written over
    // the old lines, the new lines follow them, so that every old line is
    // drawn over, each erased first. (Erasing the whole rest of the screen
    // from its top left corner makes some terminals, tmux among them, push
    // the screen into the scrollback.)
    if (terminal_ && lines_on_screen_ != 0)
        text += "\033[" + std::to_string(lines_on_screen_) + "A";
    for (size_t at = 0; at < messages.size();) {
        const size_t end = messages.find('\n', at);
        const size_t next = end == std::string::npos ? messages.size() : end + 1;
        text += (terminal_ ? "\r\033[K" : "") + messages.substr(at, next - at);
        at = next;
    }
    if (lines_due) {
        last_lines_at_ = now;
        for (size_t i = 0; i < runs.size(); ++i) {
            no_answer_shown_[i] = figures[i].no_answer;
            stopping_shown_[i] = stopping_shown_[i] || figures[i].stopping;
            std::string line = progress_line(labels_[i], figures[i]);
            const std::string queue = progress_queue_text(*runs[i].ctx);
            if (!queue.empty())
                line += "  " + queue;
            text += (terminal_ ? "\r\033[K" : "") + line + "\n";
        }
        lines_on_screen_ = terminal_ ? runs.size() : 0;
    }
    (void)print_text(out_, text);
}
