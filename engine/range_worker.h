#pragma once
// A range worker fetches byte ranges of one download over HTTP, one request at a time, hands
// the bytes to the writer thread and takes its next range from the transfer's scheduler until
// no work is left.
//
// It owns the per-connection decisions: which Range request to send, which answers to accept
// (a 206 must start where asked, of the planned file), how far a body may go,
// when to yield work to other workers, how often to retry and how long to wait in between.
// Each worker runs on its own task thread; every wait (connection slot, response, chunk,
// bandwidth, writer, back-off) ends at once when the transfer is cancelled.

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/coordinator.h"
#include "engine/error.h"

namespace quillo::engine {

// The parts of a response's head that the checks read (first value of each header).
struct ResponseHead {
    std::uint16_t status = 0;
    std::optional<std::string_view> etag;
    std::optional<std::string_view> last_modified;
    std::optional<std::string_view> content_encoding;
    std::optional<std::string_view> content_range;
    std::optional<std::string_view> retry_after;
    std::optional<std::uint64_t> content_length;
};

// Accepts only a 206 of the planned file with the planned validators that starts at `cursor`,
// and returns where it ends (exclusive): anywhere up to the file's end, since servers answer
// longer or shorter ranges than asked. Its announced length must not run past that end.
// Otherwise the error the worker ends the attempt with.
[[nodiscard]] std::expected<std::uint64_t, DownloadError> check_range_response(
    const ResponseHead& head, const RangeValidators& plan, std::uint64_t cursor);

// How a failed attempt goes on.
struct FailureStep {
    bool throttled = false;  // HTTP 429 or 503: the server wants fewer connections
    bool hand_back = false;  // try to give the range to another worker first
    bool retry = false;      // otherwise (or when the hand-back is refused) try again
};
// `attempts` is the attempt count after this failure.
[[nodiscard]] FailureStep after_failure(const DownloadError& error, std::uint32_t attempts,
                                        std::uint32_t max_attempts);

// Works on `first` and then on every range the scheduler hands out, until none is left.
// Success means the worker ran out of work or handed its range back; a failure is the error
// the transfer decides about.
[[nodiscard]] std::expected<void, DownloadError> range_worker(RangeCoordinator& coordinator,
                                                              RangeAssignment first,
                                                              std::stop_token stop);

}  // namespace quillo::engine
