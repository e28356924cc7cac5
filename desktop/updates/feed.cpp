/*
 * Turns the update feed's manifest into an Update, holds a verified signature's trusted comment to
 * the offered version, and reads HTTP bodies under a byte cap. read_manifest yields the version,
 * https package address and signature text; after the package is downloaded these go through
 * signature_file_text and check_signed_version. read_capped_body streams both the manifest and the
 * package, and http_error_text gives each HTTP failure its one-line text. No state is kept between
 * calls.
 */
#include "desktop/updates/feed.h"

#include "desktop/app/json.h"
#include "desktop/updates/minisign.h"

namespace quillo::desktop::updates {

std::expected<std::optional<Update>, std::string> read_manifest(std::string_view text,
                                                                const SemVer& current,
                                                                std::string_view platform) {
    // Parsed without exceptions: malformed text yields a discarded value rather than throwing, and
    // becomes an error text here.
    const Json manifest = Json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return std::unexpected(std::string("the update manifest is not a JSON object"));
    }
    auto version = manifest.find("version");
    if (version == manifest.end() || !version->is_string() ||
        !parse_semver(version->get<std::string>())) {
        return std::unexpected(std::string("the update manifest has no valid version"));
    }
    const std::string offered = version->get<std::string>();
    // Only a strictly higher version counts: 0.20.0 offered against 0.19.3 goes on, 0.19.3 against
    // 0.19.3 returns none. This happens before any platform is looked at, so a manifest with no
    // newer version needs no package entries.
    if (!(*parse_semver(offered) > current)) {
        return std::nullopt;
    }
    const std::string no_package =
        "the update manifest offers no package for " + std::string(platform);
    auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object()) {
        return std::unexpected(no_package);
    }
    auto entry = platforms->find(std::string(platform));
    if (entry == platforms->end() || !entry->is_object()) {
        return std::unexpected(no_package);
    }
    auto url = entry->find("url");
    auto signature = entry->find("signature");
    if (url == entry->end() || !url->is_string() || signature == entry->end() ||
        !signature->is_string()) {
        return std::unexpected(no_package);
    }
    auto parsed = net::Url::parse(url->get<std::string>());
    // The returned address is the parsed form's str(), not the manifest's own spelling.
    if (!parsed || parsed->scheme() != "https") {
        return std::unexpected(std::string("the update package's address is not an https address"));
    }
    return Update{offered, parsed->str(), signature->get<std::string>()};
}

std::expected<void, std::string> check_signed_version(std::string_view trusted_comment,
                                                     std::string_view offered,
                                                     const SemVer& current) {
    constexpr std::string_view field = "version:";
    std::optional<std::string_view> named;
    std::size_t fields = 0;
    while (!trusted_comment.empty()) {
        // Words are split at each single space or tab, so two separators in a row give an empty
        // word, which never matches the field.
        const auto end = trusted_comment.find_first_of(" \t");
        const std::string_view word = trusted_comment.substr(0, end);
        trusted_comment.remove_prefix(end == std::string_view::npos ? trusted_comment.size()
                                                                    : end + 1);
        // For "timestamp:1 version:0.20.0" one field is counted and named is "0.20.0".
        if (word.starts_with(field)) {
            named = word.substr(field.size());
            ++fields;
        }
    }
    if (fields == 0) {
        return std::unexpected(std::string("the package's signature names no version"));
    }
    // Two or more version fields are refused even when they agree, as naming no valid version.
    const auto version = fields == 1 ? parse_semver(*named) : std::nullopt;
    if (!version) {
        return std::unexpected(std::string("the package's signature names no valid version"));
    }
    const std::string signed_text(*named);
    // Newness is checked before the match with the offered version, so a signature over an older
    // release is reported as not newer, whatever the manifest offers.
    if (!(*version > current)) {
        return std::unexpected("the signed package is version " + signed_text +
                               ", not newer than this program");
    }
    if (signed_text != offered) {
        return std::unexpected("the signed package is version " + signed_text +
                               ", not the offered version " + std::string(offered));
    }
    return {};
}

std::optional<std::string> signature_file_text(std::string_view signature) {
    // A value that begins as a .minisig file does is used as it stands; anything else must be the
    // Base64 of that file.
    if (signature.starts_with("untrusted comment:")) {
        return std::string(signature);
    }
    auto decoded = decode_base64(signature);
    if (!decoded) {
        return std::nullopt;
    }
    return std::string(decoded->begin(), decoded->end());
}

std::expected<void, std::string> read_capped_body(net::HttpResponse& response, std::uint64_t limit,
                                                  std::string_view what,
                                                  const std::function<void(std::string_view)>& sink,
                                                  std::stop_token stop) {
    const std::string too_large =
        std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes";
    // A declared length over the cap is refused before any body is read; with no declared length
    // only the running count applies.
    if (auto length = response.content_length(); length && *length > limit) {
        return std::unexpected(std::string(what) + " is " + std::to_string(*length) +
                               " bytes, more than the limit of " + std::to_string(limit) +
                               " bytes");
    }
    std::uint64_t received = 0;
    std::string spare;
    for (;;) {
        // The previous chunk's string is handed back to next_chunk; the first call gets an empty
        // one.
        auto chunk = response.next_chunk(stop, std::move(spare));
        if (!chunk) {
            return std::unexpected(http_error_text(chunk.error()));
        }
        // An empty chunk marks the end of the body.
        if (chunk->empty()) {
            return {};
        }
        received += chunk->size();
        // The count is checked before the sink sees the chunk, so the sink never receives bytes
        // past the limit: with a limit of 100, chunks of 60 and 50 deliver only the 60, while
        // exactly 100 bytes succeed.
        if (received > limit) {
            return std::unexpected(too_large);
        }
        sink(*chunk);
        spare = std::move(*chunk);
    }
}

std::string http_error_text(const net::HttpError& error) {
    std::string text = error.message;
    // Each cause follows in order after ": ", giving "message: cause: cause".
    for (const std::string& cause : error.causes) {
        text += ": " + cause;
    }
    return text;
}

}  // namespace quillo::desktop::updates
