#include "desktop/gui/page_gate.h"

#include <array>
#include <utility>

namespace quillo::desktop::gui {

namespace {

constexpr std::string_view frame_prefix = "frame:";

constexpr std::array<std::pair<std::string_view, FrameOp>, 5> frame_ops{{
    {"frame:window.set_theme", FrameOp::set_theme},
    {"frame:window.close", FrameOp::close_window},
    {"frame:dialog.pick_folder", FrameOp::pick_folder},
    {"frame:event.listen", FrameOp::listen},
    {"frame:event.unlisten", FrameOp::unlisten},
}};

}  // namespace

bool is_granted_label(std::string_view label) {
    return label == "main" || label.starts_with("toast-");
}

bool is_app_uri(std::string_view uri) {
    return uri.starts_with(app_origin);
}

std::string app_uri(std::string_view page) {
    std::string uri(app_origin);
    uri += page;
    return uri;
}

GateDecision decide_page_call(std::string_view label, std::string_view page_uri,
                              std::string_view name) {
    using Verdict = GateDecision::Verdict;
    if (!is_granted_label(label) || !is_app_uri(page_uri)) {
        return {Verdict::refuse};
    }
    if (!name.starts_with(frame_prefix)) {
        return {Verdict::dispatch};
    }
    for (const auto& [op_name, op] : frame_ops) {
        if (name == op_name) {
            return {Verdict::frame, op};
        }
    }
    // An unknown frame: name is refused rather than dispatched, so the command handler never sees
    // that prefix.
    return {Verdict::refuse};
}

std::string not_allowed_text(std::string_view name) {
    std::string text = "Command ";
    text += name;
    text += " not allowed by ACL";
    return text;
}

}  // namespace quillo::desktop::gui
