// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the small text attributes of sysfs and the kernel's /proc tables.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The whole file (at most max_bytes of it), or std::nullopt when it cannot be
// opened or read (errno then tells why).
std::optional<std::string> read_small_file(const std::string &path, size_t max_bytes = 65536);

// A text attribute without the newline the kernel ends it with.
std::optional<std::string> read_attr_text(const std::string &path);
// A decimal attribute ("123\n"); std::nullopt for anything else.
std::optional<uint64_t> read_attr_u64(const std::string &path);
// "0" or "1"; std::nullopt for anything else.
std::optional<bool> read_attr_flag(const std::string &path);

// The names in a directory, "." and ".." left out; std::nullopt when it
// cannot be read (errno then tells why).
std::optional<std::vector<std::string>> directory_names(const std::string &path);
bool path_exists(const std::string &path);  // without following a last symlink

// "MAJ:MIN", as sysfs `dev` files and mountinfo write a device number.
std::optional<dev_t> parse_device_number(const std::string &text);
// A decimal number filling the whole text.
std::optional<uint64_t> parse_u64(const std::string &text);
// The text without trailing blanks (spaces, tabs, newlines).
std::string trim_trailing_blanks(const std::string &text);
