#pragma once
// The fixed limits a decoded request must meet before anything acts on it. Both programs run
// the same checks: the native host before it forwards a request, the application before it
// carries one out. They are also what keeps NUL, CR and LF out of the headers and cookie lines
// that later carry these texts. A refusal is one short text naming the first broken rule; it
// holds no request data beyond a field name, the version or the batch limit.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/request.h"

namespace quillo::bridge {

// Lengths in bytes of the UTF-8 text, both ends inclusive.
inline constexpr std::size_t MAX_IDENTIFIER_LEN = 128;
inline constexpr std::size_t MAX_LINK_LEN = 8192;
inline constexpr std::size_t MAX_BATCH_LINKS = 500;
inline constexpr std::size_t MAX_FILENAME_LEN = 255;
inline constexpr std::size_t MAX_REFERRER_LEN = 8192;
inline constexpr std::size_t MAX_COOKIES_LEN = 16384;
inline constexpr std::size_t MAX_USER_AGENT_LEN = 2048;

// Success, or the text of the first rule the request breaks, checked in a fixed order.
[[nodiscard]] std::expected<void, std::string> validate_bridge_request(const Request& request);

// Absent passes; longer than `max_len` or holding NUL, LF or CR gives "{name} is malformed".
[[nodiscard]] std::expected<void, std::string> check_text_field(
    std::string_view name, const std::optional<std::string>& value, std::size_t max_len);

// At most MAX_LINK_LEN bytes, an http:// or https:// scheme in any ASCII case, no NUL, LF or CR.
[[nodiscard]] std::expected<void, std::string> check_link(std::string_view link);

// check_link on each link in order; the first failure.
[[nodiscard]] std::expected<void, std::string> check_batch_links(
    const std::vector<std::string>& links);

// The request's requestId for Video, Add and AddBatch; nothing for the others (a Status `id` is
// a download id, not a request id).
[[nodiscard]] std::optional<std::string> request_id_of(const Request& request);

}  // namespace quillo::bridge
