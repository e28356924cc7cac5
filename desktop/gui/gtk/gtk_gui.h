#pragma once
// The window layer over GTK 3 and WebKitGTK 4.1. The only place of the program that includes a
// GTK header; the shell gets a Gui from here and never sees a widget.
//
// The page is served by our `app` URI scheme (registered as secure, so the page has local
// storage and the clipboard) from an AssetSource, every response carrying the given
// content-security policy. Each window has its own user-content manager with the "quillo"
// message handler (replies by promise), refuses navigation away from app://localhost/ and
// new windows, and has no developer tools. GTK 3 keeps one dark-theme preference per screen, so
// a page's theme applies to all our windows; "follow the system" restores the preference the
// program started with.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/gui/assets.h"
#include "desktop/gui/gui.h"

namespace quillo::desktop::gui {

struct GtkGuiConfig {
    std::shared_ptr<const AssetSource> assets;
    // The Content-Security-Policy header of every file served (the policy with its script-src
    // directive already appended).
    std::string content_security_policy;
    // The program's name for the window system (window class) and the title GTK falls back to.
    std::string program_name = "quillo-desktop";
    std::string application_name = "Brastow Downloader";
    // Where the web view keeps local storage and its caches; WebKit's own folders under the
    // XDG data and cache homes when none.
    std::optional<std::filesystem::path> web_data_dir;
    std::optional<std::filesystem::path> web_cache_dir;
    // Told of every navigation or new window refused, on the main thread (the shell logs it).
    std::function<void(std::string_view label, std::string_view uri)> on_refused_navigation;
    // The pages' console messages on standard output, for tests.
    bool console_to_stdout = false;
    // Lets one WebDriver session (WebKitWebDriver, reaching the program through the remote
    // inspector that WebKit opens when the environment names one) drive the windows: the web
    // context accepts automation, every view is made controlled by it, and the session's first
    // browsing context is the window labelled "main". Everything else holds as without it: the
    // page gate, the refused navigations and new windows. Only the test build of the program
    // sets it; the shipped one leaves it off, and WebKit then refuses every automation session.
    bool allow_automation = false;
    // Told to an automation session as the browser's version.
    struct Version {
        unsigned major = 0;
        unsigned minor = 0;
        unsigned micro = 0;
    };
    Version application_version;
};

// Opens the display and makes the Gui; the calling thread becomes the main thread. Fails with
// no_display when there is no window system to reach.
std::expected<std::unique_ptr<Gui>, GuiError> create_gtk_gui(GtkGuiConfig config);

}  // namespace quillo::desktop::gui
