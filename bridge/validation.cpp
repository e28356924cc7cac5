/*
 * Implements the bridge request checks. validate_bridge_request refuses any version other than 1,
 * then dispatches on the variant to Validator. Each Validator overload runs its field checks
 * through first_failure in a fixed order and returns the first refusal. Identifiers, links and
 * optional texts each have one check shared by every kind, and check_batch_links applies
 * check_link to every link of a batch.
 */
#include "bridge/validation.h"

#include "base/ascii.h"

namespace quillo::bridge {
namespace {

using Check = std::expected<void, std::string>;

bool has_line_breaking_byte(std::string_view text) {
    // The explicit length 3 keeps NUL in the set; a plain "\0\n\r" literal would end at its first
    // byte and give an empty view.
    return text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos;
}

Check malformed(std::string_view name) {
    return std::unexpected(std::string(name) + " is malformed");
}

// 1 to 128 bytes, each printable ASCII other than space.
Check check_identifier(std::string_view name, std::string_view value) {
    // 0 bytes or more than 128 is refused; exactly 128 passes.
    if (value.empty() || value.size() > MAX_IDENTIFIER_LEN) {
        return malformed(name);
    }
    for (char c : value) {
        // The cast makes each byte read as 0 to 255, so UTF-8 bytes (0x80 and up) fall above 0x7E
        // and are refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x21 || byte > 0x7E) {
            return malformed(name);
        }
    }
    return {};
}

template <class... Checks>
Check first_failure(Checks&&... checks) {
    // A default-constructed result holds success, which is returned when every check passes or
    // none is given.
    Check result;
    // Evaluated left to right; stops at the first failure.
    (void)((result = checks(), result.has_value()) && ...);
    return result;
}

// One overload per request kind. Ping and Show carry nothing to check beyond the version that was
// already tested.
struct Validator {
    Check operator()(const Ping&) const { return {}; }
    Check operator()(const Show&) const { return {}; }
    Check operator()(const Status& r) const { return check_identifier("id", r.id); }
    Check operator()(const Video& r) const {
        return first_failure(
            [&] { return check_identifier("requestId", r.request_id); },
            [&] { return check_link(r.url); },
            [&] { return check_text_field("cookies", r.cookies, MAX_COOKIES_LEN); });
    }
    // The order decides which text comes back when several fields are broken: identifiers first,
    // then the link, then the optional texts.
    Check operator()(const Add& r) const {
        return first_failure(
            [&] { return check_identifier("requestId", r.request_id); },
            [&] { return check_identifier("idempotencyKey", r.idempotency_key); },
            [&] { return check_link(r.url); },
            [&] { return check_text_field("filename", r.filename, MAX_FILENAME_LEN); },
            [&] { return check_text_field("referrer", r.referrer, MAX_REFERRER_LEN); },
            [&] { return check_text_field("cookies", r.cookies, MAX_COOKIES_LEN); },
            [&] { return check_text_field("userAgent", r.user_agent, MAX_USER_AGENT_LEN); });
    }
    Check operator()(const AddBatch& r) const {
        return first_failure(
            [&] { return check_identifier("requestId", r.request_id); },
            [&] { return check_identifier("idempotencyKey", r.idempotency_key); },
            [&]() -> Check {
                // A batch of 0 or 501 links is refused; 1 and 500 pass. The count is checked
                // before any link is examined.
                if (r.urls.empty() || r.urls.size() > MAX_BATCH_LINKS) {
                    return std::unexpected(std::string("send between 1 and 500 links"));
                }
                return {};
            },
            [&] { return check_batch_links(r.urls); },
            [&] { return check_text_field("referrer", r.referrer, MAX_REFERRER_LEN); });
    }
};

std::uint32_t version_of(const Request& request) {
    // Every request kind has a v member, so one generic lambda reads it from any alternative.
    return std::visit([](const auto& r) { return r.v; }, request);
}

}  // namespace

Check validate_bridge_request(const Request& request) {
    // The version is checked before any field, so a version-2 Add is refused on its version
    // whatever its fields hold.
    if (const std::uint32_t v = version_of(request); v != 1) {
        return std::unexpected("unsupported protocol version " + std::to_string(v));
    }
    return std::visit(Validator{}, request);
}

Check check_text_field(std::string_view name, const std::optional<std::string>& value,
                       std::size_t max_len) {
    if (!value) {
        return {};
    }
    // An empty value has size 0 and no bytes, so it passes.
    if (value->size() > max_len || has_line_breaking_byte(*value)) {
        return malformed(name);
    }
    return {};
}

Check check_link(std::string_view link) {
    // Length comes before the scheme, so an over-long link of any scheme reports its length.
    if (link.size() > MAX_LINK_LEN) {
        return std::unexpected(std::string("link is too long"));
    }
    // Only the first 8 bytes can hold the scheme and its two slashes.
    const std::string head = base::to_ascii_lower(link.substr(0, 8));
    if (!head.starts_with("http://") && !head.starts_with("https://")) {
        return std::unexpected(std::string("only http and https links can be downloaded"));
    }
    // Other control bytes, such as tab, are allowed; only NUL, LF and CR are refused.
    if (has_line_breaking_byte(link)) {
        return std::unexpected(std::string("link contains control characters"));
    }
    return {};
}

Check check_batch_links(const std::vector<std::string>& links) {
    for (const auto& link : links) {
        // The loop stops at the first bad link and returns its refusal unchanged.
        if (auto r = check_link(link); !r) {
            return r;
        }
    }
    return {};
}

std::optional<std::string> request_id_of(const Request& request) {
    if (const auto* video = std::get_if<Video>(&request)) {
        return video->request_id;
    }
    if (const auto* add = std::get_if<Add>(&request)) {
        return add->request_id;
    }
    if (const auto* batch = std::get_if<AddBatch>(&request)) {
        return batch->request_id;
    }
    return std::nullopt;
}

}  // namespace quillo::bridge
