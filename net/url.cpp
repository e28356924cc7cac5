#include "net/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <array>
#include <cstdlib>
#include <limits>
#include <vector>

#include "base/ascii.h"

namespace quillo::net {

std::string_view url_error_text(UrlError error) {
    switch (error) {
        case UrlError::EmptyHost:
            return "empty host";
        case UrlError::IdnaError:
            return "invalid international domain name";
        case UrlError::InvalidPort:
            return "invalid port number";
        case UrlError::InvalidIpv4Address:
            return "invalid IPv4 address";
        case UrlError::InvalidIpv6Address:
            return "invalid IPv6 address";
        case UrlError::InvalidDomainCharacter:
            return "invalid domain character";
        case UrlError::RelativeUrlWithoutBase:
            return "relative URL without a base";
        case UrlError::RelativeUrlWithCannotBeABaseBase:
            return "relative URL with a cannot-be-a-base base";
        case UrlError::SetHostOnCannotBeABaseUrl:
            return "a cannot-be-a-base URL doesn\u2019t have a host to set";
        case UrlError::Overflow:
            return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && base::hex_digit_value(in[i + 1]) >= 0 &&
            base::hex_digit_value(in[i + 2]) >= 0) {
            out += static_cast<char>(base::hex_digit_value(in[i + 1]) * 16 +
                                     base::hex_digit_value(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

namespace {

using Unexpected = std::unexpected<UrlError>;

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Schemes parsed with an authority, and their default ports.
std::optional<std::uint16_t> special_default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") {
        return 80;
    }
    if (scheme == "https" || scheme == "wss") {
        return 443;
    }
    if (scheme == "ftp") {
        return 21;
    }
    return std::nullopt;
}

bool is_special(std::string_view scheme) {
    return special_default_port(scheme).has_value();
}

// Percent-encode sets, as browsers apply them to each part of a URL.
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c >= 0x7F) {
        return true;
    }
    auto in = [c](std::string_view chars) {
        return chars.find(static_cast<char>(c)) != chars.npos;
    };
    switch (set) {
        case EncodeSet::C0:
            return false;
        case EncodeSet::Fragment:
            return in(" \"<>`");
        case EncodeSet::Query:
            return in(" \"#<>");
        case EncodeSet::SpecialQuery:
            return in(" \"#<>'");
        case EncodeSet::Path:
            return in(" \"#<>?`{}");
        case EncodeSet::Userinfo:
            return in(" \"#<>?`{}/:;=@[\\]^|");
    }
    return false;
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (char ch : in) {
        auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

std::string encoded(std::string_view in, EncodeSet set) {
    std::string out;
    append_encoded(out, in, set);
    return out;
}

// --- hosts -------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char c : part) {
        int digit = base::hex_digit_value(c);
        if (digit < 0 || digit >= radix) {
            return std::nullopt;
        }
        value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
        if (value > 0xFFFFFFFFull) {
            value = 0x100000000ull;  // too large for any part; keep it from wrapping
        }
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == host.npos ? host.npos : dot - start));
        if (dot == host.npos) {
            break;
        }
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) {
        parts.pop_back();
    }
    return parts;
}

// A host whose last label is a number is meant as an IPv4 address, and must be a valid one.
bool ends_in_a_number(std::string_view host) {
    std::string_view last = split_dots(host).back();
    if (last.empty()) {
        return false;
    }
    bool all_digits = true;
    for (char c : last) {
        all_digits = all_digits && is_digit(c);
    }
    return all_digits || parse_ipv4_number(last).has_value();
}

std::expected<std::string, UrlError> parse_ipv4(std::string_view host) {
    std::vector<std::string_view> parts = split_dots(host);
    if (parts.size() > 4) {
        return Unexpected(UrlError::InvalidIpv4Address);
    }
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = parse_ipv4_number(part);
        if (!number) {
            return Unexpected(UrlError::InvalidIpv4Address);
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return Unexpected(UrlError::InvalidIpv4Address);
        }
    }
    std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return Unexpected(UrlError::InvalidIpv4Address);
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) +
           "." + std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Compressed lower-case form: the first longest run of two or more zero pieces becomes "::".
std::expected<std::string, UrlError> parse_ipv6(std::string_view inside) {
    std::string text(inside);
    std::array<unsigned char, 16> bytes{};
    if (text.find('%') != text.npos || inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        return Unexpected(UrlError::InvalidIpv6Address);
    }
    std::array<unsigned, 8> pieces{};
    for (int i = 0; i < 8; ++i) {
        pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    }
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && pieces[j] == 0) {
            ++j;
        }
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string piece;
        unsigned v = pieces[i];
        do {
            piece.insert(piece.begin(), hex[v & 0xF]);
            v >>= 4;
        } while (v != 0);
        out += piece;
        if (i != 7) {
            out += ':';
        }
    }
    out += ']';
    return out;
}

bool is_forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) {
        return true;
    }
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool has_forbidden_domain_char(std::string_view domain) {
    for (char c : domain) {
        if (is_forbidden_domain_char(static_cast<unsigned char>(c))) {
            return true;
        }
    }
    return false;
}

bool needs_idna(std::string_view domain) {
    for (char c : domain) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return true;
        }
    }
    for (std::string_view label : split_dots(domain)) {
        if (label.size() >= 4 && base::ascii_lower(label[0]) == 'x' && base::ascii_lower(label[1]) == 'n' &&
            label[2] == '-' && label[3] == '-') {
            return true;
        }
    }
    return false;
}

std::expected<std::string, UrlError> parse_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return Unexpected(UrlError::InvalidIpv6Address);
        }
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    std::string domain = percent_decode(input);
    // Looked at before IDNA as well as after: the conversion reads a C string, so a NUL (raw
    // or "%00") would end the host there, and "bank.example%00é.attacker.example" would
    // come out as "bank.example". No ASCII character that is forbidden here becomes allowed
    // by the conversion.
    if (has_forbidden_domain_char(domain)) {
        return Unexpected(UrlError::InvalidDomainCharacter);
    }
    std::string ascii;
    if (needs_idna(domain)) {
        char* out = nullptr;
        // Non-transitional UTS #46 processing, as browsers do it. libidn2 adds the stricter
        // IDNA2008 checks, which refuse symbols that browsers accept (emoji domains); for
        // those, transitional processing gives the browsers' answer.
        int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc == IDN2_DISALLOWED) {
            rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
        }
        if (rc != IDN2_OK || out == nullptr) {
            return Unexpected(UrlError::IdnaError);
        }
        ascii = base::to_ascii_lower(out);
        idn2_free(out);
    } else {
        ascii = base::to_ascii_lower(domain);
    }
    if (ascii.empty()) {
        return Unexpected(UrlError::EmptyHost);
    }
    // IDNA maps some characters onto forbidden ones (a full-width "%" becomes "%").
    if (has_forbidden_domain_char(ascii)) {
        return Unexpected(UrlError::InvalidDomainCharacter);
    }
    if (ends_in_a_number(ascii)) {
        return parse_ipv4(ascii);
    }
    return ascii;
}

// --- paths -------------------------------------------------------------------------------

bool is_single_dot(std::string_view s) {
    return s == "." || base::to_ascii_lower(s) == "%2e";
}

bool is_double_dot(std::string_view s) {
    std::string l = base::to_ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// `raw` is what follows the authority up to the query: empty or starting with a slash.
std::string normalize_path(std::string_view raw) {
    if (!raw.empty()) {
        raw.remove_prefix(1);
    }
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = raw.find_first_of("/\\", start);
        bool last = slash == raw.npos;
        std::string_view segment = raw.substr(start, last ? raw.npos : slash - start);
        if (is_double_dot(segment)) {
            if (!segments.empty()) {
                segments.pop_back();
            }
            if (last) {
                segments.emplace_back();
            }
        } else if (is_single_dot(segment)) {
            if (last) {
                segments.emplace_back();
            }
        } else {
            segments.push_back(encoded(segment, EncodeSet::Path));
        }
        if (last) {
            break;
        }
        start = slash + 1;
    }
    std::string path;
    for (const std::string& segment : segments) {
        path += '/';
        path += segment;
    }
    return path.empty() ? "/" : path;
}

std::string strip_input(std::string_view text) {
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!text.empty() && is_c0_or_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_c0_or_space(text.back())) {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') {
            out += c;
        }
    }
    return out;
}

// Length of a leading "scheme:" (without the colon), or 0 when there is none.
std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) {
        return 0;
    }
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') {
            return i;
        }
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return 0;
        }
    }
    return 0;
}

}  // namespace

std::expected<Url, UrlError> Url::parse(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected(UrlError::Overflow);
    }
    std::string input = strip_input(text);
    std::size_t scheme_len = scheme_length(input);
    if (scheme_len == 0) {
        return Unexpected(UrlError::RelativeUrlWithoutBase);
    }
    Url url;
    url.scheme_ = base::to_ascii_lower(std::string_view(input).substr(0, scheme_len));
    std::string_view rest = std::string_view(input).substr(scheme_len + 1);

    if (!is_special(url.scheme_)) {
        // Only needed to name the scheme when refusing it; kept as written, minus controls.
        url.opaque_ = true;
        url.path_ = encoded(rest, EncodeSet::C0);
        url.serialize();
        return url;
    }

    // Browsers accept any number of slashes or backslashes before the authority.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }
    std::size_t authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == rest.npos ? std::string_view() : rest.substr(authority_end);

    std::size_t at = authority.rfind('@');
    if (at != authority.npos) {
        std::string_view userinfo = authority.substr(0, at);
        std::size_t colon = userinfo.find(':');
        url.username_ = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
        if (colon != userinfo.npos) {
            url.password_ = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
        }
        authority.remove_prefix(at + 1);
    }

    // The port starts at the first colon outside an IPv6 literal.
    std::size_t port_colon = authority.npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') {
            in_brackets = true;
        } else if (authority[i] == ']') {
            in_brackets = false;
        } else if (authority[i] == ':' && !in_brackets) {
            port_colon = i;
            break;
        }
    }
    std::string_view host_text = authority.substr(0, port_colon);
    if (host_text.empty()) {
        return Unexpected(UrlError::EmptyHost);
    }
    auto host = parse_host(host_text);
    if (!host) {
        return Unexpected(host.error());
    }
    url.host_ = std::move(*host);

    if (port_colon != authority.npos) {
        std::string_view port_text = authority.substr(port_colon + 1);
        std::uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) {
                return Unexpected(UrlError::InvalidPort);
            }
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) {
                return Unexpected(UrlError::InvalidPort);
            }
        }
        if (!port_text.empty() && port != *special_default_port(url.scheme_)) {
            url.port_ = static_cast<std::uint16_t>(port);
        }
    }

    std::size_t fragment_start = rest.find('#');
    if (fragment_start != rest.npos) {
        url.fragment_ = encoded(rest.substr(fragment_start + 1), EncodeSet::Fragment);
        rest = rest.substr(0, fragment_start);
    }
    std::size_t query_start = rest.find('?');
    if (query_start != rest.npos) {
        url.query_ = encoded(rest.substr(query_start + 1), EncodeSet::SpecialQuery);
        rest = rest.substr(0, query_start);
    }
    url.path_ = normalize_path(rest);
    url.serialize();
    return url;
}

std::expected<Url, UrlError> Url::join(std::string_view reference) const {
    std::string ref = strip_input(reference);
    std::size_t scheme_len = scheme_length(ref);
    if (scheme_len != 0) {
        // A reference in the base's own scheme is relative to the base whatever follows the
        // colon, as in browsers: "http:x" and "http:/x" keep the base's host, and only two
        // slashes ("http://x", "http:\\x") name another one. Any other scheme is absolute.
        if (opaque_ ||
            base::to_ascii_lower(std::string_view(ref).substr(0, scheme_len)) != scheme_) {
            return parse(ref);
        }
        ref.erase(0, scheme_len + 1);
    }
    if (opaque_) {
        if (!ref.empty() && ref.front() == '#') {
            return parse(scheme_ + ":" + path_ + ref);
        }
        return Unexpected(UrlError::RelativeUrlWithCannotBeABaseBase);
    }
    auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    std::string authority = scheme_ + "://";
    if (!username_.empty() || !password_.empty()) {
        authority += username_;
        if (!password_.empty()) {
            authority += ":" + password_;
        }
        authority += "@";
    }
    authority += host_;
    if (port_) {
        authority += ":" + std::to_string(*port_);
    }
    std::string with_query = path_ + (query_ ? "?" + *query_ : "");
    if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) {
        return parse(scheme_ + ":" + ref);
    }
    if (!ref.empty() && is_slash(ref[0])) {
        return parse(authority + ref);
    }
    if (ref.empty()) {
        return parse(authority + with_query);
    }
    if (ref.front() == '?') {
        return parse(authority + path_ + ref);
    }
    if (ref.front() == '#') {
        return parse(authority + with_query + ref);
    }
    std::string directory = path_.substr(0, path_.rfind('/') + 1);
    return parse(authority + directory + ref);
}

std::uint16_t Url::port_or_default() const {
    if (port_) {
        return *port_;
    }
    return special_default_port(scheme_).value_or(0);
}

std::string Url::origin() const {
    if (opaque_) {
        return "null";
    }
    std::string text = scheme_ + "://" + host_;
    if (port_) {
        text += ":" + std::to_string(*port_);
    }
    return text;
}

Url Url::without_credentials() const {
    Url copy = *this;
    copy.username_.clear();
    copy.password_.clear();
    copy.serialize();
    return copy;
}

Url Url::without_credentials_query_fragment() const {
    Url copy = without_credentials();
    copy.query_.reset();
    copy.fragment_.reset();
    copy.serialize();
    return copy;
}

void Url::serialize() {
    href_ = scheme_ + ":";
    if (!opaque_) {
        href_ += "//";
        if (!username_.empty() || !password_.empty()) {
            href_ += username_;
            if (!password_.empty()) {
                href_ += ":" + password_;
            }
            href_ += "@";
        }
        href_ += host_;
        if (port_) {
            href_ += ":" + std::to_string(*port_);
        }
    }
    href_ += path_;
    if (query_) {
        href_ += "?" + *query_;
    }
    if (fragment_) {
        href_ += "#" + *fragment_;
    }
}

}  // namespace quillo::net
