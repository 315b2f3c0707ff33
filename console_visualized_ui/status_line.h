// SPDX-License-Identifier: GPL-2.0-or-later
// The permanent status line on the last line of the screen.
#pragma once

// Creates and draws the status line on the last line of the screen.
void status_line_create(void);
// Draws it again (once created) on the screen's last line, wherever a resize has moved
// that line, and stages it for the next screen update.
void status_line_redraw(void);
