// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/print_stop.h"

#include <errno.h>

#include <atomic>

namespace {

// The first error of each stream; 0 while it works.
std::atomic<int> stdout_stopped_by{0};
std::atomic<int> stderr_stopped_by{0};

// Null for a stream other than these two: its failures are still returned to the caller but not
// remembered, so printing to it never counts as stopped.
std::atomic<int> *stop_of(FILE *stream)
{
    if (stream == stdout)
        return &stdout_stopped_by;
    if (stream == stderr)
        return &stderr_stopped_by;
    return nullptr;
}

}  // namespace

bool printing_goes_on(FILE *stream)
{
    const std::atomic<int> *stop = stop_of(stream);
    return stop == nullptr || stop->load(std::memory_order_relaxed) == 0;
}

namespace {

// earlier: the errno of a write just before, 0 if none failed.
bool flushed(FILE *stream, int earlier)
{
    errno = 0;
    // Both tests are needed: a write that failed earlier leaves the stream's error flag set even
    // when this flush has nothing left to do and succeeds.
    if (std::fflush(stream) == 0 && std::ferror(stream) == 0)
        return true;
    // The earlier write's errno wins over the flush's; EIO stands in when neither gave one, since
    // storing 0 would mean the stream still works.
    const int error = earlier != 0 ? earlier : errno != 0 ? errno : EIO;
    if (std::atomic<int> *stop = stop_of(stream)) {
        // Stored only over 0, so after EPIPE a later ENOSPC changes nothing.
        int none = 0;
        (void)stop->compare_exchange_strong(none, error, std::memory_order_relaxed);
    }
    return false;
}

}  // namespace

bool printed(FILE *stream) { return flushed(stream, 0); }

bool printed_after(FILE *stream, int write_errno) { return flushed(stream, write_errno); }

bool print_text(FILE *stream, const std::string &text)
{
    if (!printing_goes_on(stream))
        return false;
    errno = 0;
    const bool whole = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    return flushed(stream, whole ? 0 : errno);
}

int printing_stopped_by(FILE *stream)
{
    const std::atomic<int> *stop = stop_of(stream);
    return stop != nullptr ? stop->load(std::memory_order_relaxed) : 0;
}
