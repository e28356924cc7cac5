#pragma once
// Rules for header values of server responses, on the values alone: the probe, the range worker
// and the single stream apply them to their responses (probe.h reads the headers). Header values
// are outside input; each rule accepts only what it fully understands. Plain functions, any
// thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillo::engine {

// Every byte in 0x20..0x7E or a horizontal tab. A value with any other byte counts as absent.
[[nodiscard]] bool is_visible_ascii(std::string_view value);

// A Content-Range value, parsed.
struct ContentRange {
    enum class Form : std::uint8_t {
        Range,        // "bytes start-end/total"
        Unsatisfied,  // "bytes */total"
    };
    Form form = Form::Range;
    std::uint64_t start = 0;  // Range form: first and last byte, both inclusive
    std::uint64_t end = 0;
    std::optional<std::uint64_t> total;  // absent when the server writes "*"
    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// Nothing for an absent value, a value that is not visible ASCII, or one off the grammar
// (lower-case "bytes ", end not below start, end below a known total).
[[nodiscard]] std::optional<ContentRange> parse_content_range_value(
    std::optional<std::string_view> value);

// An unsigned 64-bit decimal number, optionally led by "+"; nothing for anything else.
[[nodiscard]] std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// Retry-After in its seconds form (the HTTP-date form gives nothing).
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// Whether a Content-Encoding value says "identity" (any case, surrounding white space ignored).
[[nodiscard]] bool is_identity_encoding(std::string_view value);

// Whether the file is gzip data itself: the name it is saved under ends in ".gz" or ".tgz", or
// its Content-Type is a gzip type (parameters ignored). Any case.
[[nodiscard]] bool is_gzip_file(std::optional<std::string_view> name,
                                std::optional<std::string_view> content_type);

// Whether a response with this Content-Encoding value is taken: "identity" always; "gzip" or
// "x-gzip" (any case) only for a gzip file, whose server labels the file's own bytes so and
// whose bytes are kept as they come.
[[nodiscard]] bool is_accepted_encoding(std::string_view value, bool gzip_file);

// An HTTP-date in its preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"), as seconds since
// 1970; surrounding white space ignored. Nothing for anything else, the two obsolete forms
// included: a date that cannot be read proves nothing.
[[nodiscard]] std::optional<std::int64_t> parse_http_date(std::string_view value);

// Whether a Last-Modified value can show that a file changed: only when it lies at least a
// second before the answer's Date. A file stamped in the second it was answered may change
// again within that second, and a script that stamps every answer with the time of answering
// would look changed at every answer. Without a Date that can be read, it is weak too.
[[nodiscard]] bool is_strong_last_modified(std::string_view last_modified,
                                           std::optional<std::string_view> date);

// An ETag beginning with "W/" is weak; every other one, the empty one included, is strong.
[[nodiscard]] bool is_weak_etag(std::string_view etag);

// Whether one Alt-Svc value offers HTTP/3 ("h3", or a draft such as "h3-29").
[[nodiscard]] bool advertises_h3(std::string_view alt_svc);

}  // namespace quillo::engine
