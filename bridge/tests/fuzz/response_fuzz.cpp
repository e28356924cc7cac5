// Replies come from the application over the bridge socket and go on to the browser in
// canonical form. Every body is either read into a record, whose canonical text reads back to
// the same record, or refused with a positioned message of the reader's forms.
// fuzz-sources: bridge/response.cpp bridge/json_scanner.cpp base/utf8.cpp
// fuzz-requires: expected

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/response.h"
#include "bridge/tests/fuzz/record_messages.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(bytes), size);
    auto response = quillo::bridge::parse_response(body);
    if (!response) {
        require(quillo::bridge::fuzz::is_known_refusal(response.error().message, true));
        return 0;
    }
    const std::string text = quillo::bridge::serialize_response(*response);
    auto again = quillo::bridge::parse_response(text);
    require(again.has_value());
    require(*again == *response);
    require(quillo::bridge::serialize_response(*again) == text);
    return 0;
}
