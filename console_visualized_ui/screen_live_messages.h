// SPDX-License-Identifier: GPL-2.0-or-later
// A stream for the session's live outputs (the checkpoints and live
// metrics of a running test) to say what they could not write: the
// screen cannot take a FILE's bytes while it is drawn, so the stream keeps
// them and the progress hook moves them into the message area.
//
// Threads: the stream is written by the live outputs' writer thread and
// taken from by the runner's thread.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

class ScreenLiveMessages {
public:
    ScreenLiveMessages();
    ~ScreenLiveMessages();  // closes the stream
    ScreenLiveMessages(const ScreenLiveMessages &) = delete;
    ScreenLiveMessages &operator=(const ScreenLiveMessages &) = delete;

    // Line-buffered; null when no stream could be made (then nothing is said).
    FILE *stream() const { return stream_; }
    // The whole lines written so far, taken.
    std::string take();

private:
    static ssize_t write_to(void *cookie, const char *buf, size_t size);

    // At most this much is kept between two takes; the rest is dropped.
    static constexpr size_t KEPT_BYTES = 4096;

    FILE *stream_ = nullptr;
    std::mutex lock_;
    std::string kept_;  // under lock_
    bool dropping_ = false;  // under lock_: the rest of a line that did not fit is dropped too
};
