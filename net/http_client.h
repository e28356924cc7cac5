#pragma once
// The HTTP client: libcurl behind a pull stream.
//
// MODEL. One HttpClient serves every request of its owner (an engine) from any number of
// threads. A request runs on its caller's thread: send() blocks until the status and headers
// of the final response are in, and next_chunk() blocks until body bytes arrive. Underneath,
// each request has its own easy handle driven through a private multi handle, so nothing runs
// in the background and nothing needs a thread of its own; a stop callback wakes the multi
// handle, so a cancelled wait returns at once. Dropping an HttpResponse aborts its transfer.
//
// SHARING. DNS answers and TLS sessions are shared by all requests of a client (a libcurl
// share handle). Connections are kept by the multi handles themselves: a finished request
// hands its multi handle back to the client's idle pool under the origin it talked to, and the
// next request to that origin picks it up together with its open connections. (libcurl's
// shared connection cache is not safe across threads in this version, so it is not used.)
//
// REDIRECTS are followed here, never by libcurl: before each one the client asks its redirect
// rule, and it rebuilds the request headers for every URL of the chain.
//
// TLS is verified against the system CA bundle (plus an optional extra CA file); proxies come
// from the standard environment variables (http_proxy, https_proxy, no_proxy, ...).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "net/url.h"

namespace quillo::net {

struct HttpHeader {
    std::string name;
    std::string value;
    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// Header names compare without regard to ASCII case.
bool header_name_equals(std::string_view a, std::string_view b);

struct HttpError {
    enum class Kind {
        Transport,  // connection, TLS, protocol, timeout
        Redirect,   // a redirect was refused or could not be followed
        Canceled,   // the stop token fired
    };
    Kind kind = Kind::Transport;
    std::string message;
    // Underlying causes, outermost first (for a refused redirect: the rule's reason).
    std::vector<std::string> causes;
};

enum class HttpVersion {
    Negotiated,  // HTTP/2 over TLS when the server offers it, else HTTP/1.1
    Http3Only,   // every request over HTTP/3 (QUIC) straight away, no fallback
};

// Asked before each redirect with the target and the chain of the request so far (its first
// URL, every URL redirected to, ending with the URL that answered with the redirect). Returns
// the reason to refuse it, or nothing to follow it.
using RedirectRule =
    std::function<std::optional<std::string>(const Url& target, std::span<const Url> chain)>;

struct HttpClientOptions {
    HttpVersion version = HttpVersion::Negotiated;
    std::chrono::milliseconds connect_timeout{30'000};
    // A transfer that receives nothing for this long fails ("operation timed out").
    std::chrono::milliseconds read_timeout{60'000};
    // The response_timeout of every request that sets none of its own. A server that sends
    // its header a few bytes at a time never lets the read timeout trip; this limit ends it.
    std::optional<std::chrono::milliseconds> response_timeout = std::nullopt;
    // Without a rule, a redirect is returned as the response.
    RedirectRule redirect_rule;
    // Trusted in addition to the system's certificate authorities.
    std::optional<std::filesystem::path> extra_ca_file;
    // libcurl's receive buffer per transfer, and the most a body chunk holds (chunks never
    // grow past it). Larger than libcurl's default of 16 KiB, which costs more CPU per byte.
    std::size_t receive_buffer = 128 * 1024;
    // Steady time for the read timeout; the system clock when absent.
    const base::Clock* clock = nullptr;
};

struct HttpRequest {
    Url url;
    // The headers to send to each URL of the redirect chain, built again for every hop.
    std::function<HttpHeaders(const Url&)> headers;
    // Limit for everything up to the final response's headers, over all hops.
    std::optional<std::chrono::milliseconds> response_timeout;
    // Limit for the whole request, over all hops: the final response's body must have ended by
    // then too, however steadily its bytes trickle in.
    std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
};

class Transfer;

// One response, its status and headers read and its body still to come. Move-only; the
// transfer is aborted when the response is dropped before its body was read to the end.
class HttpResponse {
  public:
    explicit HttpResponse(std::unique_ptr<Transfer> transfer);
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    int status() const;
    // Every header of the final response in the order received, repeats kept, values as
    // received apart from surrounding blanks.
    const HttpHeaders& headers() const;
    // The first header of that name (names compare without regard to case).
    std::optional<std::string_view> header(std::string_view name) const;
    std::vector<std::string_view> header_values(std::string_view name) const;
    // The body length when the answer told it exactly.
    std::optional<std::uint64_t> content_length() const;
    // The URL that answered, after the redirects that were followed.
    const Url& url() const;
    // 1 (HTTP/1.x), 2 or 3.
    int http_version() const;

    // The next body bytes in order; an empty string at the end of the body. After an error
    // the response is unusable. Waits at most the client's read timeout for data.
    // The bytes after these are received into `spare` (emptied first, its capacity kept): a
    // caller that hands back buffers it is done with keeps the receive path off fresh memory.
    [[nodiscard]] std::expected<std::string, HttpError> next_chunk(std::stop_token stop,
                                                                   std::string spare = {});

  private:
    std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
  public:
    [[nodiscard]] static std::expected<std::shared_ptr<HttpClient>, HttpError> create(
        HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // A GET for the request's URL; follows redirects as the rule allows and returns the final
    // response once its headers are in. Any status is a response, not an error.
    [[nodiscard]] std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                                              std::stop_token stop) const;

    const HttpClientOptions& options() const;

    struct Core;

  private:
    explicit HttpClient(std::shared_ptr<Core> core);
    std::shared_ptr<Core> core_;
};

}  // namespace quillo::net
