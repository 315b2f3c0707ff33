// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a folder or file that a run as root found on the machine may
// have been placed or changed by someone else: what it holds steers where
// vardo writes or what it believes. Judged on the fstat of the descriptor
// vardo then goes on using, never on a path looked at again later.
//
// Root's own, or the running user's, is trusted; so is a folder others may
// write when it has the sticky bit (as /tmp): there nobody can remove or
// rename another's file, and vardo never takes a name that is there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// "uid 1000 (alice)", "uid 4242" when the account is unknown.
std::string user_text(uid_t uid);

// "" when the folder may hold the files of a run as root, else why not and
// what to do: "owned by uid 1000 (alice), not by root: ...". `shown` is the
// folder's path, for the message.
std::string folder_owner_problem(const struct stat &st, const std::string &shown);

// "" when the file can only have been written by root or the running user:
// a regular file of theirs, one link, writable by nobody else. Else the
// reason, led by `shown`.
std::string file_owner_problem(const struct stat &st, const std::string &shown);
