// SPDX-License-Identifier: GPL-2.0-or-later
// Text from a device or a user (a disk's model, a serial, a path) inside an
// XML document: a firmware may put any byte in a model string, and a single
// control character or broken UTF-8 sequence makes the whole document
// unreadable to an XML parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text as XML character data, fit for element content and for quoted
// attribute values: what terminal_safe() writes as \xHH (control
// characters, broken UTF-8, and the NUL byte) stays written so, as do
// U+FFFE and U+FFFF, which XML 1.0 does not allow either; & < > " ' become
// entities. A text longer than max_chars characters is cut and ends in
// "…" (max_chars counts the visible form, before the entities).
std::string xml_text(std::string_view text, size_t max_chars = SIZE_MAX);
