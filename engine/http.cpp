/*
 * Every engine request takes the same path: create_engine builds the default client, an
 * HTTP/3-only client when possible, and the shared ConnectionSlots; send_request first takes a
 * ConnectionSlot from acquire_connection_slot and then sends the request that make_request builds.
 * make_request rebuilds the headers from build_request_headers for each hop of a redirect, so
 * stored browser headers go only to the URL whose origin matches their record.
 * take_link_credential turns a link's user name and password into such a record. The only state
 * shared between threads is the per-origin semaphore map in ConnectionSlots, guarded by its mutex.
 */
#include "engine/http.h"

#include <openssl/evp.h>

#include <algorithm>

#include "engine/buffers.h"
#include "net/curl_global.h"

namespace quillo::engine {

namespace {

// RFC 9110 token characters.
bool is_valid_header_name(std::string_view name) {
    // An empty name has no token characters and could never form a header line.
    if (name.empty()) {
        return false;
    }
    return std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Rejects C0 controls other than tab, and DEL; bytes from 0x80 up pass. CR and LF are among those
// rejected, so a stored value cannot start a new header line.
bool is_valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != 0x09) || c == 0x7F;
    });
}

// Only the first entry whose name matches without regard to case is replaced, and it takes the new
// spelling of the name; later entries with that name stay as they are.
void set_header(net::HttpHeaders& headers, const std::string& name, const std::string& value) {
    for (net::HttpHeader& h : headers) {
        if (net::header_name_equals(h.name, name)) {
            h = net::HttpHeader{name, value};
            return;
        }
    }
    headers.push_back(net::HttpHeader{name, value});
}

// The two clients get these same options and differ only in `version`.
net::HttpClientOptions client_options(const EngineConfig& config, const ClientSettings& settings,
                                      net::HttpVersion version) {
    net::HttpClientOptions options;
    options.version = version;
    options.connect_timeout = config.connect_timeout;
    options.read_timeout = config.read_timeout;
    options.response_timeout = config.header_timeout;
    options.redirect_rule = &redirect_policy;
    options.extra_ca_file = settings.extra_ca_file;
    options.clock = settings.clock;
    // The writer sizes its buffer pool by this chunk size, so the two must stay one constant.
    options.receive_buffer = kReceiveBuffer;
    return options;
}

}  // namespace

// A bound of 0 becomes 1, so a configured 0 still lets one request through at a time instead of
// none.
ConnectionSlots::ConnectionSlots(std::uint64_t per_host, std::uint64_t total)
    : global_(static_cast<std::size_t>(std::max<std::uint64_t>(total, 1))),
      per_host_(static_cast<std::size_t>(std::max<std::uint64_t>(per_host, 1))) {}

// The lock covers both the lookup and the emplace, so two threads asking for a new origin at once
// create one semaphore for it, not two.
runtime::Semaphore ConnectionSlots::origin(const std::string& origin_text) {
    std::lock_guard lock(mutex_);
    auto it = origins_.find(origin_text);
    if (it == origins_.end()) {
        it = origins_.emplace(origin_text, runtime::Semaphore(per_host_)).first;
    }
    return it->second;
}

std::expected<Engine, DownloadError> create_engine(const EngineConfig& config,
                                                   const ClientSettings& settings) {
    auto client =
        net::HttpClient::create(client_options(config, settings, net::HttpVersion::Negotiated));
    if (!client) {
        return std::unexpected(error_to_string(client.error()));
    }
    std::shared_ptr<net::HttpClient> h3_client;
    // The HTTP/3 client is built only when the configuration enables it and libcurl reports HTTP/3
    // support; its failure is not an error.
    if (config.enable_http3 && net::curl_supports_http3()) {
        // A missing HTTP/3 client only means downloads stay on HTTP/1.1 or HTTP/2.
        auto h3 =
            net::HttpClient::create(client_options(config, settings, net::HttpVersion::Http3Only));
        if (h3) {
            h3_client = std::move(*h3);
        }
    }
    return Engine{
        config, std::move(*client),
        std::make_shared<ConnectionSlots>(config.per_host_connections, config.total_connections),
        std::move(h3_client)};
}

std::expected<ConnectionSlot, DownloadError> acquire_connection_slot(ConnectionSlots& slots,
                                                                     const net::Url& url,
                                                                     std::stop_token stop) {
    runtime::Semaphore origin = slots.origin(url.origin());
    auto origin_permit = origin.acquire(stop);
    if (!origin_permit) {
        return std::unexpected(DownloadError::Canceled{});
    }
    // When this wait is cancelled, origin_permit is destroyed on return and its permit goes back
    // to the origin.
    auto global_permit = slots.global().acquire(stop);
    if (!global_permit) {
        return std::unexpected(DownloadError::Canceled{});
    }
    return ConnectionSlot{std::move(*origin_permit), std::move(*global_permit)};
}

net::HttpHeaders build_request_headers(const net::Url& url,
                                       const std::optional<store::SecretRecord>& secret) {
    net::HttpHeaders headers{{"Accept-Encoding", "identity"},
                             {"User-Agent", std::string(USER_AGENT)}};
    // Without a record, or for another origin, only the two default headers are sent.
    if (!secret || url.origin() != secret->scope_origin) {
        return headers;
    }
    // Skipping a stored Range keeps the only Range the one that make_request appends; skipping
    // Accept-Encoding keeps "identity".
    for (const auto& [name, value] : secret->headers) {
        if (!is_valid_header_name(name) || !is_valid_header_value(value) ||
            net::header_name_equals(name, "Accept-Encoding") ||
            net::header_name_equals(name, "Range")) {
            continue;
        }
        set_header(headers, name, value);
    }
    return headers;
}

LinkRequest take_link_credential(const net::Url& link, std::optional<store::SecretRecord> headers) {
    if (!link.has_credentials()) {
        return LinkRequest{link, std::move(headers)};
    }
    // The parts are kept percent-encoded in a URL; the credential is their bytes (RFC 7617).
    const std::string pair =
        net::percent_decode(link.username()) + ":" + net::percent_decode(link.password());
    // Base64 output is 4 characters per started group of 3 bytes, plus 1 for the NUL that
    // EVP_EncodeBlock writes. For "user:pw" (7 bytes) that is 4 * 3 + 1 = 13; written is 12, and
    // the resize drops the NUL.
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(pair.data()),
                                        static_cast<int>(pair.size()));
    encoded.resize(static_cast<std::size_t>(written));

    LinkRequest request{link.without_credentials(), std::move(headers)};
    const std::string origin = request.url.origin();
    // A record for another origin is replaced by an empty one for the link's origin, because the
    // credential belongs to that origin.
    if (!request.headers || request.headers->scope_origin != origin) {
        request.headers = store::SecretRecord{origin, {}};
    }
    // An earlier link credential is removed, so the record holds exactly one.
    std::erase_if(request.headers->headers, [](const store::HeaderPair& header) {
        return header.first == store::link_credential_header;
    });
    request.headers->headers.emplace_back(std::string(store::link_credential_header),
                                          "Basic " + encoded);
    return request;
}

std::optional<std::string> redirect_policy(const net::Url& target,
                                           std::span<const net::Url> chain) {
    // The chain holds the first URL and each URL followed so far, so after 10 redirects it has 11
    // entries and the next redirect is refused; 10 are allowed.
    if (chain.size() > MAX_REDIRECTS) {
        return "more than 10 redirects";
    }
    // Only the step from the URL that answered to the target is checked.
    if (!chain.empty() && chain.back().scheme() == "https" && target.scheme() == "http") {
        return "HTTPS to HTTP downgrade";
    }
    return std::nullopt;
}

DownloadError error_to_string(const net::HttpError& error) {
    // For a refused redirect the cause is the rule's reason: without it the user cannot tell a
    // chain of too many redirects from a downgrade to http.
    std::string text = error.message;
    for (const std::string& cause : error.causes) {
        text += ": " + cause;
    }
    switch (error.kind) {
        case net::HttpError::Kind::Redirect:
            return DownloadError::Redirect{std::move(text)};
        case net::HttpError::Kind::Canceled:
            return DownloadError::Canceled{};
        case net::HttpError::Kind::Transport:
            // Transport, and any kind outside the cases above, falls through to the Transport
            // return below.
            break;
    }
    return DownloadError::Transport{std::move(text)};
}

net::HttpRequest make_request(const net::Url& url, const std::optional<store::SecretRecord>& secret,
                              std::optional<std::string> range,
                              std::optional<std::chrono::milliseconds> response_timeout) {
    // The lambda holds its own copies of the record and the range, so the request does not depend
    // on the caller's arguments; the client calls it for each hop.
    auto headers_for = [secret, range = std::move(range)](const net::Url& hop) {
        net::HttpHeaders headers = build_request_headers(hop, secret);
        if (range) {
            headers.push_back(net::HttpHeader{"Range", *range});
        }
        return headers;
    };
    return net::HttpRequest{url, std::move(headers_for), response_timeout};
}

std::expected<SlottedResponse, DownloadError> send_request(
    const Engine& engine, const net::HttpClient& client, const net::Url& url,
    const std::optional<store::SecretRecord>& secret, std::optional<std::string> range,
    std::stop_token stop) {
    // The slot is taken before sending and travels with the response; on a send error it is
    // destroyed here and both permits go back.
    auto slot = acquire_connection_slot(*engine.slots, url, stop);
    if (!slot) {
        return std::unexpected(slot.error());
    }
    auto response = client.send(make_request(url, secret, std::move(range)), stop);
    if (!response) {
        return std::unexpected(error_to_string(response.error()));
    }
    return SlottedResponse{std::move(*slot), std::move(*response)};
}

}  // namespace quillo::engine
