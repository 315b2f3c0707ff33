// SPDX-License-Identifier: GPL-2.0-or-later
// A word of a command line that the user is shown to copy into a shell:
// pasted, it is the same bytes, and printed, nothing in it reaches the
// terminal raw.
#pragma once

#include <string>

// Left bare when it holds only characters no shell reads specially
// ([A-Za-z0-9_./:=@%+,-], not empty); 'single-quoted' when it is printable
// text (a ' as '\''); else $'...' with every control character and every
// byte that is not ASCII as \xHH, as bash, zsh, ksh93 and busybox sh read
// it (dash does not: the word is for the administrator's shell).
std::string shell_word(const std::string &text);
