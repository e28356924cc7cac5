#pragma once
// The engine's one error type. Every variant owns its fixed text (format_download_error), and
// is_retryable is the single place that decides which failures are worth another attempt: the
// probe loop, the range workers and the manager's retry policy all ask it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "base/os_error.h"
#include "platform/io_error.h"

namespace quillo::engine {

// A failed file or store operation. From the writer it carries the system's error text; from a
// DownloadSink it carries the store error's text.
struct IoError {
    std::string message;
    friend bool operator==(const IoError&, const IoError&) = default;
};

IoError io_error(const base::OsError& error);
IoError io_error(const platform::IoError& error);

struct DownloadError {
    struct InvalidUrl {
        std::string message;
        friend bool operator==(const InvalidUrl&, const InvalidUrl&) = default;
    };
    struct UnsupportedScheme {
        std::string scheme;
        friend bool operator==(const UnsupportedScheme&, const UnsupportedScheme&) = default;
    };
    struct Redirect {
        std::string message;
        friend bool operator==(const Redirect&, const Redirect&) = default;
    };
    struct AccessDenied {
        std::uint16_t status = 0;
        friend bool operator==(const AccessDenied&, const AccessDenied&) = default;
    };
    struct NotFound {
        std::uint16_t status = 0;
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct Http {
        std::uint16_t status = 0;
        // The server's Retry-After, saturated at the largest duration (see retry_after_duration).
        std::optional<std::chrono::nanoseconds> retry_after;
        friend bool operator==(const Http&, const Http&) = default;
    };
    struct Transport {
        std::string message;
        friend bool operator==(const Transport&, const Transport&) = default;
    };
    struct Truncated {
        std::uint64_t missing = 0;
        friend bool operator==(const Truncated&, const Truncated&) = default;
    };
    struct RangesNotHonored {
        friend bool operator==(const RangesNotHonored&, const RangesNotHonored&) = default;
    };
    struct RepresentationChanged {
        std::string message;
        friend bool operator==(const RepresentationChanged&,
                               const RepresentationChanged&) = default;
    };
    struct ResumeUnavailable {
        std::string message;
        friend bool operator==(const ResumeUnavailable&, const ResumeUnavailable&) = default;
    };
    struct UnsupportedEncoding {
        std::string value;
        friend bool operator==(const UnsupportedEncoding&, const UnsupportedEncoding&) = default;
    };
    struct InvalidExpectedHash {
        friend bool operator==(const InvalidExpectedHash&, const InvalidExpectedHash&) = default;
    };
    struct HashMismatch {
        std::string expected;
        std::string actual;
        std::filesystem::path partial;  // the partial file, kept for the user
        friend bool operator==(const HashMismatch&, const HashMismatch&) = default;
    };
    struct Canceled {
        friend bool operator==(const Canceled&, const Canceled&) = default;
    };
    // A failed video job; the engine itself never makes one.
    struct External {
        std::string message;
        bool retryable = false;
        friend bool operator==(const External&, const External&) = default;
    };
    using Io = IoError;

    // In this order: the index is the variant's number.
    using Variant = std::variant<InvalidUrl, UnsupportedScheme, Redirect, AccessDenied, NotFound,
                                 Http, Transport, Truncated, RangesNotHonored,
                                 RepresentationChanged, ResumeUnavailable, UnsupportedEncoding,
                                 InvalidExpectedHash, HashMismatch, Canceled, External, Io>;

    // Implicit from any variant, so that `return std::unexpected(DownloadError::Canceled{});`
    // reads as it should.
    template <class T>
    requires std::is_constructible_v<Variant, T&&> &&
        (!std::is_same_v<std::remove_cvref_t<T>, DownloadError>)DownloadError(T&& value)
        : value(std::forward<T>(value)) {}

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    Variant value;
    friend bool operator==(const DownloadError&, const DownloadError&) = default;
};

// The variant's fixed text, with its fields written in.
std::string format_download_error(const DownloadError& error);

// Transport, Truncated, Http 408/429/500/502/503/504 and External marked retryable.
bool is_retryable(const DownloadError& error);

// A Retry-After of `seconds`, saturated at the largest duration instead of overflowing: a
// server may send any number that fits in 64 bits.
std::chrono::nanoseconds retry_after_duration(std::uint64_t seconds);

}  // namespace quillo::engine
