// Request bodies come from the browser extension and from the bridge socket. Every body is
// either read into a record, whose canonical text reads back to the same record, or refused
// with one of the reader's message forms; validation of a read record answers with one of its
// fixed texts.
// fuzz-sources: bridge/request.cpp bridge/validation.cpp bridge/json_scanner.cpp base/utf8.cpp
// fuzz-requires: expected

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/request.h"
#include "bridge/tests/fuzz/record_messages.h"
#include "bridge/validation.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

bool is_validation_text(const std::string& text) {
    static constexpr std::array<std::string_view, 10> fixed = {
        "id is malformed",
        "requestId is malformed",
        "idempotencyKey is malformed",
        "filename is malformed",
        "referrer is malformed",
        "cookies is malformed",
        "userAgent is malformed",
        "link is too long",
        "only http and https links can be downloaded",
        "link contains control characters",
    };
    for (std::string_view t : fixed) {
        if (text == t) {
            return true;
        }
    }
    return text == "send between 1 and 500 links" ||
           text.starts_with("unsupported protocol version ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(bytes), size);
    auto request = quillo::bridge::parse_request(body);
    if (!request) {
        require(quillo::bridge::fuzz::is_known_refusal(request.error().message, false));
        return 0;
    }
    const std::string text = quillo::bridge::serialize_request(*request);
    auto again = quillo::bridge::parse_request(text);
    require(again.has_value());
    require(*again == *request);
    require(quillo::bridge::serialize_request(*again) == text);

    if (auto valid = quillo::bridge::validate_bridge_request(*request); !valid) {
        require(is_validation_text(valid.error()));
    }
    (void)quillo::bridge::request_id_of(*request);
    return 0;
}
