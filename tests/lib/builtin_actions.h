// SPDX-License-Identifier: GPL-2.0-or-later
// The library's built-in actions by the names the tests' tables give them.
#pragma once

#include <cstring>

#include "libdiskprobe.h"

namespace libtest {

// Null for any other name.
inline DP_Action *builtin_action(const char *name)
{
    DP_Action *const builtins[] = {&dp_readtest, &dp_zerofill, &dp_zeroverify, &dp_patternfill, &dp_patternverify,
                                   &dp_sectorfix};
    for (DP_Action *action : builtins)
        if (std::strcmp(action->name, name) == 0)
            return action;
    return nullptr;
}

}  // namespace libtest
