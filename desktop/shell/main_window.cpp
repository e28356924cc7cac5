#include "desktop/shell/main_window.h"

#include <string>

#include "desktop/config/config.h"

namespace quillo::desktop::shell {

gui::WindowSpec main_window_spec() {
    const auto& window = config::main_window;
    return gui::WindowSpec{
        .label = std::string(window.label),
        .page = std::string(window.page),
        .title = std::string(window.title),
        .inner_size = {window.width, window.height},
        .min_inner_size = gui::Size{window.min_width, window.min_height},
        .kind = gui::WindowKind::normal,
    };
}

std::expected<void, gui::GuiError> show_main_window(gui::Gui& gui) {
    if (auto shown = gui.show(main_window_label); !shown) {
        return shown;
    }
    (void)gui.unminimize(main_window_label);
    return gui.focus(main_window_label);
}

void post_show_main_window(gui::Gui& gui) {
    (void)gui.post([&gui] { (void)show_main_window(gui); });
}

}  // namespace quillo::desktop::shell
