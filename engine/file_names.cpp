#include "engine/file_names.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/ascii.h"
#include "base/utf8.h"

namespace quillo::engine {
namespace {

constexpr std::size_t max_kept_extension_chars = 16;

// "%XY" becomes the byte XY; a "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = base::hex_digit_value(text[i + 1]);
            const int lo = base::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Every ISO-8859-1 byte is the code point of the same value.
std::string latin1_to_utf8(std::string_view bytes) {
    std::u32string text;
    text.reserve(bytes.size());
    for (char c : bytes) {
        text.push_back(static_cast<unsigned char>(c));
    }
    return base::encode_utf8(text);
}

// The direction and format controls reorder what is shown without being shown themselves:
// "invoice\u202Egpj.exe" reads as "invoiceexe.jpg" in every list that displays it.
bool is_direction_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E ||
           c == 0x200F || c == 0x061C;
}

bool is_reserved(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'<' || c == U'>' || c == U':' ||
           c == U'"' || c == U'/' || c == U'\\' || c == U'|' || c == U'?' || c == U'*' ||
           is_direction_control(c);
}

std::size_t utf8_length(char32_t c) {
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

std::size_t utf8_length(std::u32string_view text) {
    std::size_t n = 0;
    for (char32_t c : text) {
        n += utf8_length(c);
    }
    return n;
}

// The longest prefix of text within both caps; it ends on a character boundary by construction.
std::u32string_view prefix_within(std::u32string_view text, std::size_t chars, std::size_t bytes) {
    std::size_t count = 0;
    std::size_t used = 0;
    while (count < text.size() && count < chars && used + utf8_length(text[count]) <= bytes) {
        used += utf8_length(text[count]);
        ++count;
    }
    return text.substr(0, count);
}

bool equals_ascii_lower(std::u32string_view text, std::u32string_view lower) {
    return std::equal(
        text.begin(), text.end(), lower.begin(), lower.end(),
        [](char32_t c, char32_t l) { return (c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c) == l; });
}

// Where the extension that a cut keeps begins: the last one when it is short, together with a
// ".tar" before it, since "backup.tar.gz" cut to "backup.gz" would no longer say what to unpack it
// with. Nothing when the name has no extension or a long one.
std::optional<std::size_t> kept_extension_start(std::u32string_view name) {
    const std::size_t dot = name.rfind(U'.');
    if (dot == std::u32string_view::npos || dot == 0 ||
        name.size() - dot > max_kept_extension_chars) {
        return std::nullopt;
    }
    constexpr std::u32string_view tar = U".tar";
    if (dot > tar.size() && equals_ascii_lower(name.substr(dot - tar.size(), tar.size()), tar)) {
        return dot - tar.size();
    }
    return dot;
}

// Cuts an over-long name, keeping a short extension. The same rule runs on characters and on
// bytes, so a name of 200 characters whose UTF-8 is longer than 200 bytes is cut like a name of
// too many characters.
std::u32string cut_to_caps(std::u32string name) {
    if (name.size() <= max_name_chars && utf8_length(name) <= max_name_bytes) {
        return name;
    }
    const std::size_t dot = name.rfind(U'.');
    if (dot == std::u32string::npos || dot == 0) {
        return std::u32string(prefix_within(name, max_name_chars, max_name_bytes));
    }
    const std::optional<std::size_t> kept = kept_extension_start(name);
    if (!kept) {
        const std::u32string_view stem = std::u32string_view(name).substr(0, dot);
        return std::u32string(prefix_within(stem, max_name_chars, max_name_bytes));
    }
    const std::u32string_view stem = std::u32string_view(name).substr(0, *kept);
    const std::u32string_view extension = std::u32string_view(name).substr(*kept);
    std::u32string out(prefix_within(stem, max_name_chars - extension.size(),
                                     max_name_bytes - utf8_length(extension)));
    out += extension;
    return out;
}

bool is_device_name(std::u32string_view name) {
    std::u32string_view base = name.substr(0, name.find(U'.'));
    while (!base.empty() && base::is_white_space(base.back())) {
        base.remove_suffix(1);
    }
    if (base.size() < 3 || base.size() > 4) {
        return false;
    }
    std::string lowered;
    for (char32_t c : base) {
        if (c >= 0x80) {
            return false;
        }
        lowered.push_back(base::ascii_lower(static_cast<char>(c)));
    }
    static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
    if (std::find(plain.begin(), plain.end(), lowered) != plain.end()) {
        return true;
    }
    return lowered.size() == 4 && (lowered.starts_with("com") || lowered.starts_with("lpt")) &&
           lowered[3] >= '1' && lowered[3] <= '9';
}

std::u32string sanitize(std::u32string text) {
    for (char32_t& c : text) {
        if (is_reserved(c)) {
            c = U'_';
        }
    }
    return text;
}

}  // namespace

std::optional<std::string> file_name_from_disposition(std::string_view value) {
    std::optional<std::string> candidate;
    std::size_t begin = 0;
    while (begin <= value.size()) {
        const std::size_t end = std::min(value.find(';', begin), value.size());
        const std::string_view part = base::trim_ascii(value.substr(begin, end - begin));
        begin = end + 1;

        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string key(base::trim_ascii(part.substr(0, eq)));
        std::transform(key.begin(), key.end(), key.begin(), base::ascii_lower);
        std::string_view param = base::trim_ascii(part.substr(eq + 1));

        if (key == "filename") {
            while (!param.empty() && param.front() == '"') {
                param.remove_prefix(1);
            }
            while (!param.empty() && param.back() == '"') {
                param.remove_suffix(1);
            }
            candidate = std::string(param);
        } else if (key == "filename*") {
            // charset'language'percent-encoded-bytes. Servers send ISO-8859-1 or UTF-8; bytes
            // under any other charset are read as UTF-8, which is what such a server most likely
            // meant. One that cannot be read is passed over: servers send the plain filename
            // beside it for exactly the clients that cannot read it (RFC 6266, 4.3).
            const std::size_t first = param.find('\'');
            const std::size_t second =
                first == std::string_view::npos ? first : param.find('\'', first + 1);
            if (second == std::string_view::npos) {
                continue;
            }
            std::string decoded = percent_decode(param.substr(second + 1));
            if (base::to_ascii_lower(param.substr(0, first)) == "iso-8859-1") {
                return latin1_to_utf8(decoded);
            }
            if (base::is_valid_utf8(decoded)) {
                return decoded;
            }
        }
    }
    if (candidate && !candidate->empty()) {
        return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> name_from_url_path(std::string_view path) {
    while (!path.empty()) {
        const std::size_t slash = path.rfind('/');
        const std::string_view segment =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!segment.empty()) {
            return base::utf8_lossy(percent_decode(segment));
        }
        path = path.substr(0, slash == std::string_view::npos ? 0 : slash);
    }
    return std::nullopt;
}

std::string sanitize_file_name(std::string_view text) {
    return base::encode_utf8(sanitize(base::decode_utf8_lossy(text)));
}

std::string clean_file_name(std::string_view text) {
    std::u32string name = base::decode_utf8_lossy(text);

    const std::size_t separator = name.find_last_of(U"/\\");
    if (separator != std::u32string::npos) {
        name.erase(0, separator + 1);
    }
    name = sanitize(std::move(name));

    std::size_t first = 0;
    while (first < name.size() && base::is_white_space(name[first])) {
        ++first;
    }
    std::size_t last = name.size();
    while (last > first && base::is_white_space(name[last - 1])) {
        --last;
    }
    // Windows drops trailing dots and spaces, so "a.exe. " would not be the name asked for.
    while (last > first && (name[last - 1] == U'.' || name[last - 1] == U' ')) {
        --last;
    }
    name = name.substr(first, last - first);

    name = cut_to_caps(std::move(name));

    if (is_device_name(name)) {
        name.insert(name.begin(), U'_');
    }
    if (std::all_of(name.begin(), name.end(), [](char32_t c) { return c == U'.'; })) {
        return "download";
    }
    return base::encode_utf8(name);
}

std::string numbered_file_name(std::string_view name, std::uint32_t n) {
    std::size_t dot = name.rfind('.');
    if (dot == 0) {
        dot = std::string_view::npos;
    }
    const std::string_view stem = name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? "" : name.substr(dot);
    std::string out(stem);
    out += " (";
    out += std::to_string(n);
    out += ')';
    out += extension;
    return out;
}

}  // namespace quillo::engine
