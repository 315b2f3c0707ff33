// SPDX-License-Identifier: GPL-2.0-or-later
// Menus and message boxes, all drawn by the dialog library.
#pragma once

#include <string>

#include "libdiskprobe.h"

// The chosen entry's 0-based index, or -1 (Cancel, Escape). items holds a
// tag and a text per entry (and a help text when the dialog library's
// item_help is on).
int my_dialog_menu(const char *title, const char *prompt, int height, int width, int menu_height,
                   int item_count, char **items);

// The disk's index in the list, or -1 (no disks, Cancel, Escape).
int menu_choose_device(DP_DevList *list);
// 0 "Exit", 1 "Show SMART attributes", 2 "Perform read test",
// 3 "Perform 'write zeros' test", or -1.
int menu_choose_action(void);

void show_smart_attrs(DP_Dev *dev);

// A self-sizing box that waits for the user.
void message_box(const char *title, const char *text);
// A self-sizing Yes/No box with No as the default button; true only for
// Yes. Keys typed before it appears are discarded.
bool confirm_box(const char *title, const char *text);

// The model text; empty for a disk without a model file.
const char *model_text(const DP_Dev *dev);
// The model as the screen shows it: its control characters escaped.
std::string shown_model(const DP_Dev *dev);
