// SPDX-License-Identifier: GPL-2.0-or-later
// A folder a user named, opened as a run as root must open it: one
// component at a time from "/" (or the working folder for a relative
// path), none of them followed when it is a symbolic link, so that a link
// someone planted on the way cannot lead the run into another folder.
#pragma once

#include <string>

#include "base/unique_fd.h"

// The folder at `path`, opened for reading (so that it can be listed,
// flocked and flushed), or none with "PATH: reason" in *error; a symbolic
// link on the way is refused by name ("/srv/r: /srv is a symbolic link").
UniqueFd folder_open_without_links(const std::string &path, std::string *error);
