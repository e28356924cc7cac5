#pragma once
// Absolute URLs as browsers parse them, so that a link means here what it meant where the user
// copied it: scheme and host lower-cased, international host names in their ASCII (punycode)
// form, IPv4 hosts in dotted-decimal, IPv6 hosts compressed and in brackets, default ports
// elided, dot segments of the path resolved and unsafe bytes percent-encoded.
//
// Only schemes with an authority that this program can meet are parsed in full (http, https,
// ws, wss, ftp); every other scheme parses into its scheme and an opaque rest, enough for the
// caller to refuse it by name. A Url is an immutable value, safe to share between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::net {

enum class UrlError {
    EmptyHost,
    IdnaError,
    InvalidPort,
    InvalidIpv4Address,
    InvalidIpv6Address,
    InvalidDomainCharacter,
    RelativeUrlWithoutBase,
    RelativeUrlWithCannotBeABaseBase,
    SetHostOnCannotBeABaseUrl,
    Overflow,
};

// The parser's description of the problem, e.g. "invalid port number".
std::string_view url_error_text(UrlError error);

// "%XY" becomes the byte XY; a "%" without two hexadecimal digits after it stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view text);

class Url {
  public:
    [[nodiscard]] static std::expected<Url, UrlError> parse(std::string_view text);

    // Resolves a reference (for example a Location header) against this URL.
    [[nodiscard]] std::expected<Url, UrlError> join(std::string_view reference) const;

    // Lower case, without the colon.
    const std::string& scheme() const { return scheme_; }
    // Percent-encoded as serialized; empty when absent.
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }
    // The serialized host: a lower-case ASCII domain, dotted IPv4, or IPv6 in brackets.
    // Empty for a URL without an authority.
    const std::string& host() const { return host_; }
    // The port when it is not the scheme's default.
    std::optional<std::uint16_t> port() const { return port_; }
    // The port a connection goes to: the explicit one or the scheme's default (0 if none).
    std::uint16_t port_or_default() const;
    // Begins with "/" for URLs with an authority.
    const std::string& path() const { return path_; }
    // Without the "?" / "#".
    const std::optional<std::string>& query() const { return query_; }
    const std::optional<std::string>& fragment() const { return fragment_; }
    bool has_authority() const { return !opaque_; }

    // The full serialization ("href").
    const std::string& str() const { return href_; }

    // The ASCII serialization of the origin: scheme "://" host, and ":" port only when the
    // port is not the scheme's default. "null" for URLs without a tuple origin.
    std::string origin() const;

    // A user name or a password is present.
    bool has_credentials() const { return !username_.empty() || !password_.empty(); }
    // The same URL without user name and password.
    Url without_credentials() const;
    // The same URL without user name, password, query and fragment.
    Url without_credentials_query_fragment() const;

    friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

  private:
    Url() = default;
    void serialize();

    std::string scheme_;
    std::string username_;
    std::string password_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
    bool opaque_ = false;
    std::string href_;
};

}  // namespace quillo::net
