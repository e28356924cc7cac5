/*
 * Turns each DownloadError variant into its user-facing text and maps OS and platform errors into
 * IoError. It also decides which failures deserve another attempt and converts a server's
 * Retry-After seconds to nanoseconds without overflow.
 */
#include "engine/error.h"

#include <limits>

namespace quillo::engine {

namespace {

// Merges the lambdas into one visitor, so std::visit picks the lambda matching the held type; a
// variant left without a lambda fails to compile.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

IoError io_error(const base::OsError& error) {
    return IoError{base::os_error_text(error.code)};
}

IoError io_error(const platform::IoError& error) {
    return IoError{platform::to_string(error)};
}

std::string format_download_error(const DownloadError& error) {
    using E = DownloadError;
    return std::visit(
        Overloaded{
            [](const E::InvalidUrl& e) { return "invalid URL: " + e.message; },
            [](const E::UnsupportedScheme& e) {
                return "unsupported scheme '" + e.scheme + "'; only http and https are supported";
            },
            [](const E::Redirect& e) { return "redirect rejected: " + e.message; },
            [](const E::AccessDenied& e) {
                return "access denied by server (HTTP " + std::to_string(e.status) +
                       "); sign-in may be required";
            },
            [](const E::NotFound& e) {
                return "file is not available on the server (HTTP " + std::to_string(e.status) +
                       ")";
            },
            [](const E::Http& e) { return "server returned HTTP " + std::to_string(e.status); },
            [](const E::Transport& e) { return "network error: " + e.message; },
            [](const E::Truncated& e) {
                return "connection closed early; " + std::to_string(e.missing) + " bytes missing";
            },
            [](const E::RangesNotHonored&) {
                // Wrapped in std::string because every branch must return the same type for
                // std::visit; the other branches already build a std::string by concatenation.
                return std::string("server did not honor byte ranges");
            },
            [](const E::RepresentationChanged& e) {
                return "the file changed on the server: " + e.message;
            },
            [](const E::ResumeUnavailable& e) { return "cannot resume: " + e.message; },
            [](const E::UnsupportedEncoding& e) {
                return "server sent unsupported content encoding '" + e.value + "'";
            },
            [](const E::InvalidExpectedHash&) {
                return std::string("expected SHA-256 is not 64 hex characters");
            },
            [](const E::HashMismatch& e) {
                return "SHA-256 mismatch: expected " + e.expected + ", got " + e.actual;
            },
            [](const E::Canceled&) { return std::string("download canceled"); },
            [](const E::External& e) { return e.message; },
            [](const E::Io& e) { return "file error: " + e.message; },
        },
        error.value);
}

// Only transient kinds are retried: Transport, Truncated, the listed HTTP statuses and External
// errors flagged retryable. For example, Http 404 or 501 returns false, and NotFound,
// AccessDenied, Canceled and HashMismatch always do.
bool is_retryable(const DownloadError& error) {
    using E = DownloadError;
    if (error.is<E::Transport>() || error.is<E::Truncated>()) {
        return true;
    }
    if (const auto* http = error.get_if<E::Http>()) {
        switch (http->status) {
            case 408:
            case 429:
            case 500:
            case 502:
            case 503:
            case 504:
                return true;
            default:
                return false;
        }
    }
    if (const auto* external = error.get_if<E::External>()) {
        return external->retryable;
    }
    return false;
}

// largest is the most seconds whose nanosecond count fits the rep; with a 64-bit count that is
// about 9.2 billion seconds. Anything above it returns nanoseconds::max instead of wrapping.
std::chrono::nanoseconds retry_after_duration(std::uint64_t seconds) {
    constexpr std::uint64_t largest =
        static_cast<std::uint64_t>(std::numeric_limits<std::chrono::nanoseconds::rep>::max()) /
        1'000'000'000;
    if (seconds > largest) {
        return std::chrono::nanoseconds::max();
    }
    // seconds is at most largest here, so both the cast to the signed rep and the conversion to
    // nanoseconds fit.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace quillo::engine
