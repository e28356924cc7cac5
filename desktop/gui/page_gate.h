#pragma once
// Which page calls go ahead. Only our own windows ("main" and the toasts "toast-<n>") showing
// our own page (app://localhost/) may call anything; a page that got into a window some other
// way (a dropped link, a redirect) gets nothing. Of the window layer's own "frame:" operations
// a page gets exactly the five it uses; the rest goes to the application's commands.
//
// Pure functions, used on the main thread for every call and for every navigation.

#include <string>
#include <string_view>

namespace quillo::desktop::gui {

// The origin of our page, with the slash that starts every path on it.
inline constexpr std::string_view app_origin = "app://localhost/";

enum class FrameOp { set_theme, close_window, pick_folder, listen, unlisten };

struct GateDecision {
    enum class Verdict { refuse, frame, dispatch };
    Verdict verdict = Verdict::refuse;
    FrameOp op = FrameOp::set_theme;  // for Verdict::frame
    friend bool operator==(const GateDecision&, const GateDecision&) = default;
};

// "main", or "toast-" followed by anything.
bool is_granted_label(std::string_view label);
// A URI on app://localhost/. Compared as WebKit writes URIs (scheme and host lower case);
// any other spelling, a port or user information is another origin.
bool is_app_uri(std::string_view uri);
// The URI of a page below our origin.
std::string app_uri(std::string_view page);

GateDecision decide_page_call(std::string_view label, std::string_view page_uri,
                              std::string_view name);
// "Command <name> not allowed by ACL"
std::string not_allowed_text(std::string_view name);

}  // namespace quillo::desktop::gui
