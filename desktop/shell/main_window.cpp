#include "desktop/shell/main_window.h"

namespace quillo::desktop::shell {

void show_main_window(gui::Gui& gui) {
    (void)gui.show(main_window_label);
    (void)gui.unminimize(main_window_label);
    (void)gui.focus(main_window_label);
}

void post_show_main_window(gui::Gui& gui) {
    (void)gui.post([&gui] { show_main_window(gui); });
}

}  // namespace quillo::desktop::shell
