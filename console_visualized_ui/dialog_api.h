// SPDX-License-Identifier: GPL-2.0-or-later
// The dialog library, on the same curses interface as the rest of the program.
#pragma once

#include "curses_api.h"

#include <dialog.h>
