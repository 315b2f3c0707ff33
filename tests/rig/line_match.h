// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

#include <string>

namespace rig {

// Whether the ECMAScript regex matches somewhere in one of the lines of text
// (an unfinished last line included). Throws std::regex_error for a bad regex.
bool any_line_matches(const std::string& text, const std::string& ecma_regex);

}  // namespace rig
