/*
 * Accepts a download id in the UUID spellings the header lists by reducing each one to the text
 * given to base::Uuid::parse. Braces and the urn prefix are stripped, and 32 bare digits get
 * hyphens inserted after 8, 12, 16 and 20 characters. Text of any other length goes to the parser
 * unchanged.
 */
#include "desktop/commands/download_id.h"

#include <string>

#include "base/ascii.h"

namespace quillo::desktop::commands {

std::optional<base::Uuid> parse_download_id(std::string_view text) {
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        return base::Uuid::parse(text.substr(1, 36));
    }
    if (text.size() == 45 && text.starts_with("urn:uuid:")) {
        return base::Uuid::parse(text.substr(9));
    }
    if (text.size() == 32) {
        std::string hyphenated;
        hyphenated.reserve(36);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) {
                hyphenated.push_back('-');
            }
            // A hyphen here would make a 36-character text that only looks hyphenated.
            if (base::hex_digit_value(text[i]) < 0) {
                return std::nullopt;
            }
            hyphenated.push_back(text[i]);
        }
        return base::Uuid::parse(hyphenated);
    }
    return base::Uuid::parse(text);
}

std::expected<base::Uuid, CommandError> download_id_argument(std::string_view text) {
    if (auto id = parse_download_id(text)) {
        return *id;
    }
    // Every unparsable form gives the same message, and the text that was sent is not repeated in
    // it.
    return std::unexpected(invalid("unknown download id"));
}

}  // namespace quillo::desktop::commands
