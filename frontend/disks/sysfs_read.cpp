// SPDX-License-Identifier: GPL-2.0-or-later
#include "disks/sysfs_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

// Reads small kernel text files and parses them strictly, with an empty optional for whatever does
// not fit. read_small_file does the reading, read_attr_text takes one newline off its result, and
// the number and flag readers parse what is left. The result does not tell a missing attribute
// from a malformed one in those last two. The remaining functions list a directory, test a path
// and trim text.
std::optional<std::string> read_small_file(const std::string &path, size_t max_bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    bool failed = false;
    while (text.size() < max_bytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0)
            break;
        // Appends whole chunks of up to 4096 bytes, so the text can pass max_bytes and is cut
        // after the loop.
        text.append(buf, static_cast<size_t>(n));
    }
    // close may change errno, and the caller is to see the error of the read.
    const int read_errno = errno;
    ::close(fd);
    if (failed) {
        errno = read_errno;
        return std::nullopt;
    }
    if (text.size() > max_bytes)
        text.resize(max_bytes);
    return text;
}

std::optional<std::string> read_attr_text(const std::string &path)
{
    std::optional<std::string> text = read_small_file(path);
    if (text && !text->empty() && text->back() == '\n')
        text->pop_back();
    return text;
}

std::optional<uint64_t> parse_u64(const std::string &text)
{
    uint64_t value = 0;
    const char *end = text.data() + text.size();
    // from_chars takes no leading blank or plus sign and reports overflow through ec; comparing
    // ptr with end rejects trailing characters, as in "12 kB".
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<dev_t> parse_device_number(const std::string &text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    // "8:16" splits into 8 and 16. "8:" fails on its empty second half and "8:16:1" on the second
    // colon, as parse_u64 wants digits only.
    const std::optional<uint64_t> major_number = parse_u64(text.substr(0, colon));
    const std::optional<uint64_t> minor_number = parse_u64(text.substr(colon + 1));
    // The kernel's dev_t has 12 bits of major and 20 of minor.
    if (!major_number || !minor_number || *major_number > 0xfff || *minor_number > 0xfffff)
        return std::nullopt;
    return makedev(static_cast<unsigned>(*major_number), static_cast<unsigned>(*minor_number));
}

std::optional<uint64_t> read_attr_u64(const std::string &path)
{
    const std::optional<std::string> text = read_attr_text(path);
    return text ? parse_u64(*text) : std::nullopt;
}

std::optional<bool> read_attr_flag(const std::string &path)
{
    const std::optional<std::string> text = read_attr_text(path);
    // An empty optional compares unequal to both texts, so an unreadable attribute falls through
    // to std::nullopt.
    if (text == "0")
        return false;
    if (text == "1")
        return true;
    return std::nullopt;
}

// The names come in the order readdir gives them, which is not sorted.
std::optional<std::vector<std::string>> directory_names(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(path.c_str());
    if (dir == nullptr)
        return std::nullopt;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

bool path_exists(const std::string &path)
{
    struct stat st;
    // lstat looks at the link itself, so a dangling symbolic link exists here.
    return ::lstat(path.c_str(), &st) == 0;
}

std::string trim_trailing_blanks(const std::string &text)
{
    const size_t end = text.find_last_not_of(" \t\n\r");
    // Text made of blanks alone, or empty, has no last character to keep and gives an empty
    // string.
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}
