// SPDX-License-Identifier: GPL-2.0-or-later
#include "screen_live_messages.h"


ScreenLiveMessages::ScreenLiveMessages()
{
    cookie_io_functions_t io{};
    io.write = write_to;
    stream_ = fopencookie(this, "w", io);
    if (stream_ != nullptr)
        (void)setvbuf(stream_, nullptr, _IOLBF, 0);
}

ScreenLiveMessages::~ScreenLiveMessages()
{
    if (stream_ != nullptr)
        (void)std::fclose(stream_);
}

ssize_t ScreenLiveMessages::write_to(void *cookie, const char *buf, size_t size)
{
    auto *self = static_cast<ScreenLiveMessages *>(cookie);
    std::lock_guard<std::mutex> hold(self->lock_);
    // A message that cannot be kept is dropped whole, never the writer held
    // up: the rest of a dropped line goes with it.
    const bool ends_line = size != 0 && buf[size - 1] == '\n';
    if (!self->dropping_ && self->kept_.size() + size <= KEPT_BYTES)
        self->kept_.append(buf, size);
    else
        self->dropping_ = !ends_line;
    return static_cast<ssize_t>(size);
}

std::string ScreenLiveMessages::take()
{
    if (stream_ != nullptr)
        (void)std::fflush(stream_);
    std::lock_guard<std::mutex> hold(lock_);
    const size_t end = kept_.rfind('\n');
    if (end == std::string::npos)
        return "";
    std::string taken = kept_.substr(0, end + 1);
    kept_.erase(0, end + 1);
    return taken;
}
