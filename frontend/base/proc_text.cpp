// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/proc_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/unique_fd.h"

// Reads in pieces of up to 8192 bytes until the end or the bound, the last request cut to the room
// left. Interrupted reads are retried; another read error returns what was gathered so far.
std::string proc_text(const std::string &path, size_t max_bytes)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return "";
    std::string text;
    char chunk[8192];
    while (text.size() < max_bytes) {
        const ssize_t n = read(fd.get(), chunk, std::min(sizeof chunk, max_bytes - text.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}
