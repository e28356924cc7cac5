#pragma once
// The request record that the browser extension sends, one per frame body. The native host
// reads each browser frame with parse_request, validates it and forwards serialize_request's
// canonical text over the bridge socket; the application reads that with the same
// parse_request. The reader's refusals and their texts are what the extension sees, so they are
// fixed: see parse_request.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge/decode_error.h"

namespace quillo::bridge {

// How the extension obtained the link of an Add.
enum class AddSource { ContextMenu, Selection, Capture };

// "context_menu", "selection", "capture".
[[nodiscard]] std::string_view wire_name(AddSource source);

struct Ping {
    std::uint32_t v = 1;
    friend bool operator==(const Ping&, const Ping&) = default;
};

struct Show {
    std::uint32_t v = 1;
    friend bool operator==(const Show&, const Show&) = default;
};

struct Status {
    std::uint32_t v = 1;
    std::string id;
    friend bool operator==(const Status&, const Status&) = default;
};

struct Video {
    std::uint32_t v = 1;
    std::string request_id;
    std::string url;
    std::optional<std::string> cookies;
    friend bool operator==(const Video&, const Video&) = default;
};

struct Add {
    std::uint32_t v = 1;
    std::string request_id;
    std::string idempotency_key;
    std::string url;
    std::optional<std::string> filename;
    std::optional<std::string> referrer;
    std::optional<std::string> cookies;
    std::optional<std::string> user_agent;
    AddSource source = AddSource::ContextMenu;
    friend bool operator==(const Add&, const Add&) = default;
};

struct AddBatch {
    std::uint32_t v = 1;
    std::string request_id;
    std::string idempotency_key;
    std::vector<std::string> urls;
    std::optional<std::string> referrer;
    friend bool operator==(const AddBatch&, const AddBatch&) = default;
};

// Tagged on the wire by the member "type": "ping", "show", "status", "video", "add",
// "add_batch".
using Request = std::variant<Ping, Show, Status, Video, Add, AddBatch>;

// Reads one frame body: an object whose "type" member (anywhere among the members) names the
// variant, or an array [tag, members in declaration order...]. Unknown and repeated members are
// refused, absent and null optional texts are the same. Errors found while the JSON text is
// scanned (syntax, nesting, trailing characters, the tag) end with " at line L column C";
// errors found when the members are matched to the variant carry no position.
[[nodiscard]] std::expected<Request, DecodeError> parse_request(std::string_view body);

// The canonical text: {"type":...,"v":...,members in declaration order}, absent optional texts
// written as null, no white space. Reading it gives back an equal record.
[[nodiscard]] std::string serialize_request(const Request& request);

}  // namespace quillo::bridge
