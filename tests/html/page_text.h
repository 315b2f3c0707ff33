// SPDX-License-Identifier: GPL-2.0-or-later
// What the page tests read of a written page.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>

namespace html_test {

// The whole file, "" when it cannot be read.
inline std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How often `what` stands in `text`, overlaps counted.
inline size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace html_test
