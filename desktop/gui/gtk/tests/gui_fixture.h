#pragma once
// A real window layer on the test's own display, with a test page that the test drives
// through the real channel: the page asks "next" and the test answers with what it should do
// (call a command, report what it sees, navigate, inject an inline script). Everything the
// page posts is recorded by window label. The page says "hello" when it starts, and again when
// a toast window takes it over at another fragment.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/gui/gtk/gtk_gui.h"
#include "desktop/gui/gtk/gtk_gui_impl.h"

namespace quillo::desktop::gui::test {

using namespace std::chrono_literals;

inline constexpr const char* test_policy =
    "default-src 'self'; connect-src 'none'; img-src 'self' data: https:; style-src 'self'; "
    "script-src 'self'";

class TestAssets final : public AssetSource {
  public:
    TestAssets();
    std::optional<Asset> find(std::string_view path) const override;
    Asset document() const override;

  private:
    std::map<std::string, Asset, std::less<>> files_;
};

struct Pixel {
    int r = 0, g = 0, b = 0, a = 0;
};

class GuiTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The page the windows show and the policy it is served with: the test page above, unless
    // a fixture brings another.
    virtual std::shared_ptr<const AssetSource> page_assets() const;
    virtual std::string page_policy() const;

    GtkGui& gtk() { return *gtk_; }
    Gui& gui() { return *gui_; }

    // Runs the main loop until `done` holds or `budget` passes.
    bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds budget = 60s);

    static WindowSpec main_spec();
    // The toast of a download whose id ends in `n` (twelve digits at most).
    static WindowSpec toast_spec(int n);
    // Creates the window, shows it when asked, and waits for its page's first message.
    Json open(const WindowSpec& spec, bool shown = true);
    // The page's next action; it must be waiting for one.
    void page_does(const std::string& label, Json action);
    // The page calls `cmd` with `args` and reports the envelope it got.
    Json page_calls(const std::string& label, const std::string& cmd, const Json& args);
    Json page_report(const std::string& label);
    // What the page of `label` posted under `name`, in order (the arguments).
    std::vector<Json> posted(const std::string& label, const std::string& name) const;
    void wait_posted(const std::string& label, const std::string& name, std::size_t count = 1);

    // Commands the tests answer themselves, by name.
    std::map<std::string, std::function<void(PageCall&)>> responders;
    // How the test's window-event handler answers; proceeds when unset.
    std::function<EventAnswer(const WindowEvent&)> on_window_event;
    std::vector<WindowEvent> window_events;
    std::vector<std::pair<std::string, std::string>> refused;  // label, uri

    // ---- the display
    unsigned long xid(const std::string& label);
    bool mapped(const std::string& label);
    // The close box: what a window manager sends.
    void send_close_request(unsigned long window);
    // Output of a command line (xdotool and the like).
    static std::string run(const std::string& command);
    // Waits for the window's next paint after the page painted, so a screenshot shows it.
    void wait_painted(const std::string& label);
    void wait_drawn(GtkWidget* widget);
    std::filesystem::path screenshot(const std::string& name);
    std::filesystem::path window_shot(const std::string& label, const std::string& name,
                                      std::vector<Pixel>* pixels = nullptr, int* width = nullptr);
    static std::filesystem::path output_dir();

  private:
    std::unique_ptr<Gui> gui_;
    GtkGui* gtk_ = nullptr;
    std::map<std::string, std::optional<Reply>> next_;
    std::map<std::string, std::map<std::string, std::vector<Json>>> posted_;
};

}  // namespace quillo::desktop::gui::test
