#pragma once
// The application's fixed configuration: identity, the main window, the pages' content-security
// policy, the update feed and the companion program's name. Compiled in; nothing here is read
// from a file at run time or changes while the program runs. No GTK: the window layer and the
// shell read these values and apply them. Any thread.

#include <string>
#include <string_view>

namespace quillo::desktop::config {

// Identity.
inline constexpr std::string_view product_name = "Brastow Downloader";
inline constexpr std::string_view version = "0.19.0";
// The per-user data folder is named after it.
inline constexpr std::string_view identifier = "app.quillo.desktop";
inline constexpr std::string_view package_name = "quillo-desktop";
inline constexpr std::string_view package_description = "Brastow Downloader download manager";
inline constexpr std::string_view package_authors = "";

// The one configured window. Toast windows are opened at run time by the shell.
struct WindowConfig {
    std::string_view label;
    // The document among the embedded page files, relative to the page's origin.
    std::string_view page;
    std::string_view title;
    int width;  // inner size, logical pixels
    int height;
    int min_width;
    int min_height;
    // Created hidden: the shell shows it unless the program was started in the background.
    bool visible_at_creation;
};

inline constexpr WindowConfig main_window{
    .label = "main",
    .page = "index.html",
    .title = "Brastow Downloader",
    .width = 1100,
    .height = 700,
    .min_width = 720,
    .min_height = 460,
    .visible_at_creation = false,
};

// The pages' policy as the configuration holds it: no script-src, which the window layer adds
// when it serves the document (see served_content_security_policy). The command channel is a
// WebKit message handler, not a network request, so the pages may connect nowhere.
std::string_view content_security_policy();

// The policy with "script-src 'self' " and the script's hash source appended: the header value
// for every page file.
std::string served_content_security_policy();

// The update feed: the manifest's address and the minisign public key (the Base64 text of the
// whole public-key file, comment line and key line) that every downloaded update must verify
// against. The secret half of the key pair is not in the repository.
inline constexpr std::string_view update_endpoint = "https://downloads.quillo.app/updates/latest.json";
inline constexpr std::string_view update_public_key =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOUUxQjJBMzNEODJGMzUxQQpSV1FhTlMvWU15b2Ju"
    "Z25PTTJ5cFZNWTNHSWtTWlNnOWdTT2Z0Uk1EbENjNzBLcUJuaDlrdXVFMQo=";

// The browser's native-messaging companion, installed beside quillo-desktop.
inline constexpr std::string_view native_host_program = "quillo-native-host";

}  // namespace quillo::desktop::config
