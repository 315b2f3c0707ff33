// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once

// The revision both programs show.
#define VARDO_REVISION "1.1"
