#include "desktop/media/checksums.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace quillo::desktop::media {

namespace {

inline constexpr std::size_t sha256_hex_length = 64;

// The byte offset and length of the line's first white-space character, if it has one.
std::optional<std::pair<std::size_t, std::size_t>> first_white_space(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size()) {
        // One character's bytes: the lead byte tells how many follow.
        const auto lead = static_cast<unsigned char>(line[at]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        length = std::min(length, line.size() - at);
        const std::u32string decoded = base::decode_utf8_lossy(line.substr(at, length));
        if (decoded.size() == 1 && base::is_white_space(decoded[0])) {
            return std::pair{at, length};
        }
        at += length;
    }
    return std::nullopt;
}

bool line_matches(std::string_view line, std::string_view file_name, std::string_view& digest) {
    const auto space = first_white_space(line);
    if (!space) {
        return false;
    }
    digest = line.substr(0, space->first);
    // The list is UTF-8 as a whole, so its name part is too.
    std::string_view name = base::trim_white_space(line.substr(space->first + space->second));
    while (name.starts_with('*')) {
        name.remove_prefix(1);
    }
    return name == file_name && digest.size() == sha256_hex_length;
}

}  // namespace

std::optional<std::string> find_checksum(std::string_view list, std::string_view file_name) {
    while (!list.empty()) {
        const std::size_t end = list.find('\n');
        std::string_view line = list.substr(0, end);
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        std::string_view digest;
        if (line_matches(line, file_name, digest)) {
            return base::to_ascii_lower(digest);
        }
    }
    return std::nullopt;
}

}  // namespace quillo::desktop::media
