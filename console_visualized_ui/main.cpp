// vardo-curses: the full-screen disk checker. Menus and boxes through the
// dialog library; during a test a live map of the disk.
#include "libdiskprobe.h"
#include "menus.h"
#include "shell.h"
#include "test_flows.h"

namespace {

enum Action { ACTION_EXIT = 0, ACTION_SMART = 1, ACTION_READ = 2, ACTION_ZERO = 3 };

// Built once; lives until the process exits, like the library's context.
DP_DevList *dev_list_global;

}  // namespace

int main()
{
    global_init();
    dev_list_global = dp_dev_list();
    for (;;) {
        const int index = menu_choose_device(dev_list_global);
        if (index < 0)
            return 0;
        DP_Dev *dev = dp_dev_list_get_entry(dev_list_global, index);
        const int action = menu_choose_action();
        if (action < 0)
            return 0;
        switch (action) {
        case ACTION_EXIT:
            return 0;
        case ACTION_SMART:
            show_smart_attrs(dev);
            break;
        case ACTION_READ:
            render_test_readtest(dev);
            break;
        case ACTION_ZERO:
            render_test_zerofill(dev);
            break;
        default:
            message_box("Error", "Wrong action index");
            break;
        }
    }
}
