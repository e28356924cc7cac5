#pragma once
// What every request of the engine goes through: the Engine (its HTTP clients and connection
// slots), the redirect rule, the request headers and the conversion of client errors.
//
// SLOTS. A request holds one ConnectionSlot while it is in flight: a permit of its origin's
// semaphore (per_host_connections) and one of the engine-wide semaphore (total_connections).
// The origin permit is always taken first, so a request queued behind a busy origin holds no
// engine-wide permit meanwhile. Both semaphores are FIFO and the waits are cancellable.
//
// HEADERS. Browser headers (cookies, referrer, ...) may only go to their own origin. They are
// decided for every URL of a redirect chain anew: a request that is redirected to another
// origin carries none of them from that hop on. A link's user name and password take the same
// road, as a Basic Authorization header for the link's origin: a URL that carried them would
// hand them to every later hop, to the final URL that is stored and shown, and to error texts.
//
// Thread safety: an Engine is shared by all download tasks; everything in it may be used from
// many threads at once.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/config.h"
#include "engine/error.h"
#include "net/http_client.h"
#include "net/url.h"
#include "runtime/semaphore.h"
#include "store/secret.h"

namespace quillo::engine {

inline constexpr std::string_view USER_AGENT = "BrastowDownloader/0.1.0";
inline constexpr std::size_t MAX_REDIRECTS = 10;

class ConnectionSlots {
  public:
    // 0 is taken as 1 for both bounds.
    ConnectionSlots(std::uint64_t per_host, std::uint64_t total);

    // The origin's semaphore, created with per_host permits on first use and kept for the
    // life of the engine.
    runtime::Semaphore origin(const std::string& origin_text);
    runtime::Semaphore global() const { return global_; }
    std::size_t per_host() const { return per_host_; }

  private:
    runtime::Semaphore global_;
    std::size_t per_host_;
    std::mutex mutex_;
    std::map<std::string, runtime::Semaphore> origins_;
};

// Both permits of one request; they go back when the slot is dropped.
struct ConnectionSlot {
    runtime::Semaphore::Permit origin;
    runtime::Semaphore::Permit global;
};

struct Engine {
    EngineConfig config;
    std::shared_ptr<net::HttpClient> client;
    std::shared_ptr<ConnectionSlots> slots;
    // Speaks only HTTP/3; null when HTTP/3 is off or the client could not be built.
    std::shared_ptr<net::HttpClient> h3_client;
};

// Settings of the clients that no configuration value carries.
struct ClientSettings {
    // Trusted in addition to the system's authorities (tests trust their own servers so).
    std::optional<std::filesystem::path> extra_ca_file = std::nullopt;
    // Steady time for the read timeouts; the system clock when null.
    const base::Clock* clock = nullptr;
};

// The default client (HTTP/1.1 or HTTP/2 as negotiated), the HTTP/3-only client when enabled,
// and the slots. Fails with Transport when the default client cannot be built.
[[nodiscard]] std::expected<Engine, DownloadError> create_engine(
    const EngineConfig& config, const ClientSettings& settings = {});

// Waits for the URL's origin permit, then for an engine-wide permit. Canceled when `stop`
// fires first; permits already taken go back.
[[nodiscard]] std::expected<ConnectionSlot, DownloadError> acquire_connection_slot(
    ConnectionSlots& slots, const net::Url& url, std::stop_token stop);

// Accept-Encoding "identity", User-Agent, and the stored browser headers when the URL's origin
// text equals the record's scope_origin byte for byte. Stored headers with an invalid name, a
// control character in the value, or the name Accept-Encoding or Range are skipped; the others
// replace what is present under their name (names compare without regard to case).
[[nodiscard]] net::HttpHeaders build_request_headers(
    const net::Url& url, const std::optional<store::SecretRecord>& secret);

// A link without its user name and password, and the headers for its origin with those as the
// link's Basic credential (store::link_credential_header) among them, replacing an earlier one.
// Headers scoped to another origin are dropped: the record has one origin, and the link's own
// is the one its credential belongs to. A link without a user name or password passes as it is.
struct LinkRequest {
    net::Url url;
    std::optional<store::SecretRecord> headers;
};
[[nodiscard]] LinkRequest take_link_credential(const net::Url& link,
                                               std::optional<store::SecretRecord> headers);

// Asked before each redirect with the target and the chain so far (first URL .. the URL that
// answered). Nothing to follow, or the reason to refuse: "more than 10 redirects",
// "HTTPS to HTTP downgrade".
[[nodiscard]] std::optional<std::string> redirect_policy(const net::Url& target,
                                                         std::span<const net::Url> chain);

// A client error as a DownloadError: its text followed by each cause after ": ", as Redirect for
// refused or failed redirects and as Transport for everything else; Canceled for a request whose
// stop token fired.
[[nodiscard]] DownloadError error_to_string(const net::HttpError& error);

// A GET for `url` as the engine sends it: the headers of build_request_headers, rebuilt for
// every URL of the redirect chain, plus the caller's Range when given.
[[nodiscard]] net::HttpRequest make_request(
    const net::Url& url, const std::optional<store::SecretRecord>& secret,
    std::optional<std::string> range = std::nullopt,
    std::optional<std::chrono::milliseconds> response_timeout = std::nullopt);

// A response together with the slot it was requested under. The response is dropped before the
// slot, so its connection is gone before the next request may take the slot.
struct SlottedResponse {
    ConnectionSlot slot;
    net::HttpResponse response;
};

// One engine request: waits for the URL's slot, then sends make_request(url, secret, range)
// with `client` (the engine's default or HTTP/3 client). Client errors come through
// error_to_string; a cancelled wait is Canceled.
[[nodiscard]] std::expected<SlottedResponse, DownloadError> send_request(
    const Engine& engine, const net::HttpClient& client, const net::Url& url,
    const std::optional<store::SecretRecord>& secret, std::optional<std::string> range,
    std::stop_token stop);

}  // namespace quillo::engine
