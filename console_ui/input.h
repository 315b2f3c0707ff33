// SPDX-License-Identifier: GPL-2.0-or-later
// Reading the answers to vardo-cli's prompts: tokens from one stream, so that
// several answers may stand on one line.
#pragma once

#include <cstdio>

// Skips white space and reads a decimal integer (optional sign, digits),
// leaving the character after it unread. False when there is no integer or
// it does not fit in an int: both count as unreadable input.
bool input_read_int(FILE *in, int *value);

// Skips white space and reads one character; the rest of the line stays
// unread. 'n' when nothing can be read.
int input_read_answer(FILE *in);
