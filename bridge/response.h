#pragma once
// The one reply record of the bridge: every request frame that was read whole is answered with
// exactly one Response. The application writes its replies with serialize_response; the native
// host reads them with parse_response and writes them on to the browser, so what the browser
// sees is always the canonical form: members in declaration order, absent members left out,
// members the record does not know dropped.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/decode_error.h"

namespace quillo::bridge {

// The application's version as its success replies report it.
inline constexpr std::string_view APP_VERSION = "0.19.0";

// Failure codes of the whole bridge (the `code` of a reply whose `ok` is false).
namespace codes {
inline constexpr std::string_view invalid_message = "invalid_message";
inline constexpr std::string_view not_installed = "not_installed";
inline constexpr std::string_view not_running = "not_running";
inline constexpr std::string_view untrusted = "untrusted";
inline constexpr std::string_view bridge_error = "bridge_error";
inline constexpr std::string_view not_found = "not_found";
inline constexpr std::string_view no_folder = "no_folder";
inline constexpr std::string_view not_downloadable = "not_downloadable";
inline constexpr std::string_view rejected = "rejected";
}  // namespace codes

// Fixed failure messages that go with some of the codes.
namespace messages {
inline constexpr std::string_view not_installed =
    "Brastow Downloader could not be started. Is it installed?";
inline constexpr std::string_view not_running = "Brastow Downloader did not start in time";
inline constexpr std::string_view untrusted = "the bridge endpoint is not Brastow Downloader";
inline constexpr std::string_view no_folder =
    "Choose a download folder in Brastow Downloader settings";
inline constexpr std::string_view bad_id = "bad id";
// The message of a bridge_error is this prefix followed by the failure's text.
inline constexpr std::string_view bridge_error_prefix = "bridge error: ";
}  // namespace messages

struct Response {
    std::uint32_t v = 1;
    std::optional<std::string> request_id;
    bool ok = false;
    // Present in every success reply, empty when nothing was created or found.
    std::optional<std::vector<std::string>> ids;
    std::optional<std::string> code;
    std::optional<std::string> message;
    std::optional<std::string> app_version;
    std::optional<std::size_t> active_downloads;
    std::optional<std::string> state;
    std::optional<std::uint64_t> received;
    std::optional<std::uint64_t> total;
    std::optional<std::size_t> workers;
    std::optional<std::string> name;

    friend bool operator==(const Response&, const Response&) = default;
};

// A failure reply: v 1, ok false, the request id as given, code and message; nothing else.
[[nodiscard]] Response error_response(std::optional<std::string> request_id, std::string code,
                                      std::string message);
[[nodiscard]] Response error_response_from_str(std::optional<std::string> request_id,
                                               std::string_view code, std::string_view message);

// The application's success reply: v 1, ok true, the request id as given, the ids (an empty list
// is still written) and APP_VERSION. Replies that carry more set those members afterwards.
[[nodiscard]] Response ok_response(std::optional<std::string> request_id,
                                   std::vector<std::string> ids);

// Compact JSON, members in declaration order, absent ones left out. Cannot fail.
[[nodiscard]] std::string serialize_response(const Response& response);

// Reads one whole frame body: an object (members in any order, unknown ones dropped, null as
// absent) or an array of the thirteen values in order. Every error names its position.
[[nodiscard]] std::expected<Response, DecodeError> parse_response(std::string_view body);

}  // namespace quillo::bridge
