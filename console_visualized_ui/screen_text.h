// SPDX-License-Identifier: GPL-2.0-or-later
// Texts that come from a device or the kernel, made fit for the screen:
// control characters escaped, and cut to the columns they may take.
#pragma once

#include <string>

// One line of device text (a model) with its control characters escaped.
std::string screen_line(const char *text);
// A text of several lines (a SMART report, a library message): each line
// escaped, the line breaks kept.
std::string screen_lines(const char *text);

// The display columns the text takes in the current locale.
int text_columns(const std::string &text);
// The text cut to at most `columns` display columns, its end replaced by
// "..." when it had to be cut.
std::string cut_to_columns(const std::string &text, int columns);
