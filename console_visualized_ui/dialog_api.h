// The dialog library, on the same curses interface as the rest of the program.
#pragma once

#include "curses_api.h"

#include <dialog.h>
