// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/folder_open.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "base/errno_text.h"

namespace {

// Drops empty parts and ".", so "/srv//./r/" gives "srv" and "r", while "", "/" and "." give no
// parts at all. ".." is kept and opened like a name.
std::vector<std::string> components_of(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at && path.compare(at, end - at, ".") != 0)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

// Why `name` in the folder `parent` could not be opened as a folder, after
// "PATH: "; `so_far` the path up to it.
std::string open_failure(int parent, const std::string &name, const std::string &so_far, bool last, int err)
{
    struct stat st{};
    // With O_DIRECTORY and O_NOFOLLOW a link can fail with ENOTDIR, just as a plain file does;
    // only a stat that does not follow it tells the two apart.
    if ((err == ELOOP || err == ENOTDIR) && fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        return (last ? std::string("a symbolic link") : so_far + " is a symbolic link") +
               ", not followed: name the folder by its own path";
    return (last ? "" : so_far + ": ") + errno_text(err);
}

}  // namespace

UniqueFd folder_open_without_links(const std::string &path, std::string *error)
{
    const bool absolute = !path.empty() && path[0] == '/';
    const std::vector<std::string> parts = components_of(path);
    const int last_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // O_PATH needs no read permission on a folder merely passed through, but its descriptor cannot
    // be listed, flocked or flushed. With no parts this folder is itself the result, so it gets
    // the reading flags.
    UniqueFd at(::open(absolute ? "/" : ".", parts.empty() ? last_flags : O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
        *error = path + ": " + errno_text(errno);
        return UniqueFd();
    }
    std::string so_far = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        so_far += (so_far.empty() || so_far.back() != '/' ? "/" : "") + parts[i];
        const bool last = i + 1 == parts.size();
        UniqueFd next(openat(at.get(), parts[i].c_str(), last ? last_flags : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) {
            // Saved first: building the message allocates and calls fstatat, either of which may
            // change errno.
            const int err = errno;
            *error = path + ": " + open_failure(at.get(), parts[i], so_far, last, err);
            return UniqueFd();
        }
        // The next component is looked up from this descriptor, so renaming a folder already
        // passed does not redirect the walk.
        at = std::move(next);
    }
    return at;
}
