// Content-Range values decide where received bytes are written, so a parsed range must be
// self-consistent and mean exactly what a canonical header with the same numbers means.
// fuzz-sources: engine/response_checks.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/response_checks.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

std::string canonical(const quillo::engine::ContentRange& range) {
    std::string text = "bytes ";
    if (range.form == quillo::engine::ContentRange::Form::Unsatisfied) {
        text += "*";
    } else {
        text += std::to_string(range.start) + "-" + std::to_string(range.end);
    }
    text += "/" + (range.total ? std::to_string(*range.total) : std::string("*"));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    using quillo::engine::ContentRange;

    if (const auto parsed = quillo::engine::parse_content_range_value(input)) {
        require(quillo::engine::is_visible_ascii(input));
        if (parsed->form == ContentRange::Form::Range) {
            require(parsed->start <= parsed->end);
            require(!parsed->total || parsed->end < *parsed->total);
        }
        const std::string again = canonical(*parsed);
        require(quillo::engine::parse_content_range_value(again) == parsed);
    }

    // The other header rules read the same kind of input; they must simply not fail.
    (void)quillo::engine::advertises_h3(input);
    (void)quillo::engine::parse_retry_after(input);
    (void)quillo::engine::is_identity_encoding(input);
    (void)quillo::engine::parse_http_date(input);
    (void)quillo::engine::is_strong_last_modified(input, input);
    return 0;
}
