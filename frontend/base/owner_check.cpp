// SPDX-License-Identifier: GPL-2.0-or-later
#include "base/owner_check.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

namespace {

// Judges a stat result that the caller has already taken and returns the first problem as text, or
// an empty string when no check objects. Type comes first, then owner, then write permission, and
// for files the number of links. The small helpers word the owner and the mode for those messages.
bool trusted_owner(uid_t uid) { return uid == 0 || uid == geteuid(); }

std::string mode_text(mode_t mode)
{
    char text[8];
    // The mask drops the file type and keeps the setuid, setgid and sticky bits with the
    // permissions: 041777 prints as 1777. Four octal digits at most, so the buffer holds them.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// "its group", "others", "its group and others"
std::string writers_text(mode_t mode)
{
    const bool group = (mode & S_IWGRP) != 0, others = (mode & S_IWOTH) != 0;
    return group && others ? "its group and others" : group ? "its group" : "others";
}

}  // namespace

std::string user_text(uid_t uid)
{
    std::string text = "uid " + std::to_string(uid);
    passwd entry{}, *found = nullptr;
    std::vector<char> buffer(4096);
    // An unknown uid is not an error: the call returns 0 and leaves found null. Then, or when the
    // lookup fails, the number alone is the answer.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr)
        text += std::string(" (") + found->pw_name + ")";
    return text;
}

std::string folder_owner_problem(const struct stat &st, const std::string &shown)
{
    if (!S_ISDIR(st.st_mode))
        return shown + ": not a folder";
    if (!trusted_owner(st.st_uid))
        return shown + ": owned by " + user_text(st.st_uid) +
               ", not by root: its owner could swap the files written there for others; give it to root "
               "(chown root " + shown + ") or name a folder of root's";
    // Mode 1777 passes through its sticky bit; 0775 is refused for its group.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return shown + ": writable by " + writers_text(st.st_mode) + " (mode " + mode_text(st.st_mode) +
               ") without the sticky bit: they could swap the files written there for others; take that "
               "right away (chmod go-w " + shown + "), set the sticky bit (chmod +t) or name another folder";
    return "";
}

std::string file_owner_problem(const struct stat &st, const std::string &shown)
{
    if (!S_ISREG(st.st_mode))
        return shown + ": not a regular file";
    if (!trusted_owner(st.st_uid))
        return shown + ": owned by " + user_text(st.st_uid) + ", not by root";
    // No exception for the sticky bit here: it restricts removing and renaming in a folder, not
    // writing to a file.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return shown + ": writable by " + writers_text(st.st_mode) + " (mode " + mode_text(st.st_mode) + ")";
    if (st.st_nlink != 1)
        return shown + ": has " + std::to_string(st.st_nlink) + " names (hard links), not one";
    return "";
}
