// SPDX-License-Identifier: GPL-2.0-or-later
#include "menus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dp_assert.h"
#include "dialog_api.h"
#include "screen_text.h"
#include "record/smart_menu_report.h"
#include "shell.h"

namespace {

// The menu entries as the dialog library wants them: tag, text, tag, text...
struct MenuEntries {
    int count;
    char **strings;

    explicit MenuEntries(int n)
        : count(n), strings(static_cast<char **>(std::calloc(2 * n + 1, sizeof(char *))))
    {
        DP_ASSERT(strings != nullptr);
    }
    ~MenuEntries()
    {
        for (int i = 0; i < 2 * count; ++i)
            std::free(strings[i]);
        std::free(strings);
    }
    MenuEntries(const MenuEntries &) = delete;
    MenuEntries &operator=(const MenuEntries &) = delete;

    void set(int i, char *tag, char *text)
    {
        DP_ASSERT(tag != nullptr && text != nullptr);
        strings[2 * i] = tag;
        strings[2 * i + 1] = text;
    }
};

// The dialog library's menu box is at most the screen's width less its
// shadow; its frame, the list's frame and their margins take 8 columns, the
// tag column and two blanks the rest: what is left is the text's.
constexpr int MENU_FRAME_COLS = 10;

// The model (escaped, cut when it would push the capacity out of the box)
// and the capacity.
char *format_device_text(const DP_Dev *dev, int text_cols)
{
    char capacity[40];
    std::snprintf(capacity, sizeof capacity, " %llu bytes",
                  static_cast<unsigned long long>(dev->capacity));
    const std::string model =
        cut_to_columns(shown_model(dev), std::max(text_cols - text_columns(capacity), 3));
    char *text = nullptr;
    DP_ASSERT(asprintf(&text, "%s%s", model.c_str(), capacity) >= 0);
    return text;
}

const char *const action_texts[] = {"Exit", "Show SMART attributes", "Perform read test",
                                    "Perform 'write zeros' test"};

}  // namespace

const char *model_text(const DP_Dev *dev)
{
    return dev->model_str != nullptr ? dev->model_str : "";
}

std::string shown_model(const DP_Dev *dev) { return screen_line(model_text(dev)); }

int my_dialog_menu(const char *title, const char *prompt, int height, int width, int menu_height,
                   int item_count, char **items)
{
    auto *list =
        static_cast<DIALOG_LISTITEM *>(std::calloc(item_count + 1, sizeof(DIALOG_LISTITEM)));
    if (list == nullptr)
        dlg_exiterr("cannot allocate memory in dialog_menu");
    const int stride = dialog_vars.item_help ? 3 : 2;
    for (int i = 0; i < item_count; ++i) {
        list[i].name = items[stride * i];
        list[i].text = items[stride * i + 1];
        list[i].help = dialog_vars.item_help ? items[stride * i + 2] : dlg_strempty();
    }
    dlg_align_columns(&list[0].text, static_cast<int>(sizeof(DIALOG_LISTITEM)), item_count);
    int current = 0;
    // The library's own no-op rename callback: any other one turns the menu
    // into an input menu, each entry boxed and most of them scrolled away.
    const int result = dlg_menu(title, prompt, height, width, menu_height, item_count, list,
                                &current, dlg_dummy_menutext);
    dlg_free_columns(&list[0].text, static_cast<int>(sizeof(DIALOG_LISTITEM)), item_count);
    std::free(list);
    wattrset(stdscr, A_NORMAL);
    return result == DLG_EXIT_OK ? current : -1;
}

int menu_choose_device(DP_DevList *list)
{
    const int n = dp_dev_list_size(list);
    if (n == 0) {
        message_box("Info", "No devices found");
        return -1;
    }
    MenuEntries entries(n);
    int tag_cols = 0;
    for (int i = 0; i < n; ++i)
        tag_cols = std::max(tag_cols,
                            text_columns(screen_line(dp_dev_list_get_entry(list, i)->dev_fs_name)));
    for (int i = 0; i < n; ++i) {
        const DP_Dev *dev = dp_dev_list_get_entry(list, i);
        entries.set(i, strdup(screen_line(dev->dev_fs_name).c_str()),
                    format_device_text(dev, COLS - MENU_FRAME_COLS - tag_cols));
    }
    clear_body();
    return my_dialog_menu("Choose device", "", 0, 0, 0, n, entries.strings);
}

int menu_choose_action(void)
{
    const int n = sizeof action_texts / sizeof action_texts[0];
    MenuEntries entries(n);
    for (int i = 0; i < n; ++i)
        entries.set(i, strdup(""), strdup(action_texts[i]));
    clear_body();
    return my_dialog_menu("Choose action", "", 0, 0, 0, n, entries.strings);
}

void show_smart_attrs(DP_Dev *dev)
{
    const SmartMenuReport report = smart_menu_report({"-s", "on", "-A"}, dev->dev_path);
    // smartctl prints what the drive reports about itself.
    std::string shown = report.text ? screen_lines(report.text->c_str()) : "Getting attrs failed";
    if (!report.trouble.empty())
        shown += "\n\n(" + report.trouble + ")";
    dialog_msgbox("SMART Attributes", shown.c_str(), LINES - 6, COLS, 1);
    wrefresh(stdscr);
}

void message_box(const char *title, const char *text) { dialog_msgbox(title, text, 0, 0, 1); }

bool confirm_box(const char *title, const char *text)
{
    // Keys typed before the box was shown were not meant for it.
    flushinp();
    // The dialog library's yes/no box starts on the button whose exit code
    // is default_button (0, Yes, unless set); defaultno alone does not move
    // it. Left set, both would make Cancel the default of every menu.
    const bool defaultno = dialog_vars.defaultno;
    const int default_button = dialog_vars.default_button;
    dialog_vars.defaultno = TRUE;
    dialog_vars.default_button = DLG_EXIT_CANCEL;
    const int r = dialog_yesno(title, text, 0, 0);
    dialog_vars.defaultno = defaultno;
    dialog_vars.default_button = default_button;
    return r == DLG_EXIT_OK;
}
