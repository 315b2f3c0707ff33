// SPDX-License-Identifier: GPL-2.0-or-later
// Regex matching of output lines, kept apart so that a GCC 12 false alarm
// inside <regex> (-Wmaybe-uninitialized under the sanitizers) is silenced
// for this header alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <sstream>
#include <string>

#include "line_match.h"

namespace rig {

bool any_line_matches(const std::string& text, const std::string& ecma_regex) {
  const std::regex pattern(ecma_regex, std::regex::ECMAScript);
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (std::regex_search(line, pattern)) return true;
  return false;
}

}  // namespace rig
