/*
 * Table tests fix how check_range_response judges the head of an answer to a ranged request
 * against the validators planned for the file. They also fix how after_failure turns an error and
 * an attempt count into throttle, hand-back and retry flags. Each range case copies one clean 206
 * head and changes a field or two, then expects either an exact error or the offset where the
 * accepted answer ends. Every range check asks from offset 100 of a 1000-byte file.
 */
#include "engine/range_worker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillo::engine {
namespace {

TEST(CheckRangeResponse, Table) {
    // bare keeps only the 1000-byte total, so there is no ETag or Last-Modified to compare
    // against.
    const RangeValidators plan{"\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT", 1000};
    const RangeValidators bare{std::nullopt, std::nullopt, 1000};
    // The clean answer has validators equal to plan's and a Content-Range naming exactly bytes 100
    // to 199 of 1000.
    auto ok206 = [] {
        ResponseHead head;
        head.status = 206;
        head.etag = "\"v1\"";
        head.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
        head.content_range = "bytes 100-199/1000";
        return head;
    };
    const DownloadError etag_changed = DownloadError::RepresentationChanged{"ETag changed"};
    const DownloadError bad_range =
        DownloadError::RepresentationChanged{"unexpected Content-Range"};
    struct Case {
        const char* name;
        ResponseHead head;
        RangeValidators plan;
        std::optional<DownloadError> error;  // nullopt: accepted
        // 200 is the exclusive end of bytes 100-199; only answers that name another range override
        // it.
        std::uint64_t answer_end = 200;      // where an accepted answer ends
    };
    std::vector<Case> cases;
    cases.push_back({"exact 206", ok206(), plan, std::nullopt});
    {
        ResponseHead h = ok206();
        // Missing validators are not read as a change. This is unlike the date-only plan below,
        // where a missing Last-Modified fails.
        h.etag.reset();
        h.last_modified.reset();
        cases.push_back({"206 without validators", h, plan, std::nullopt});
    }
    cases.push_back({"plan without validators skips the checks",
                     [&] {
                         ResponseHead h = ok206();
                         h.etag = "\"other\"";
                         h.last_modified = "Wed, 02 Dec 2026 10:00:00 GMT";
                         return h;
                     }(),
                     bare, std::nullopt});
    {
        ResponseHead h = ok206();
        // A 200 ignores the range. With the same ETag, no ETag or an unreadable one, the result is
        // RangesNotHonored; only a readable, different ETag reports a change.
        h.status = 200;
        cases.push_back({"200 with the same ETag", h, plan, DownloadError::RangesNotHonored{}});
        h.etag = "\"v2\"";
        cases.push_back({"200 with another ETag", h, plan, etag_changed});
        h.etag.reset();
        cases.push_back({"200 without ETag", h, plan, DownloadError::RangesNotHonored{}});
        h.etag = "\"v\x01\"";
        cases.push_back(
            {"200 with an unreadable ETag", h, plan, DownloadError::RangesNotHonored{}});
    }
    {
        ResponseHead h = ok206();
        h.status = 404;
        cases.push_back({"404", h, plan, DownloadError::NotFound{404}});
        h.status = 503;
        h.retry_after = "120";
        cases.push_back(
            {"503 with Retry-After", h, plan, DownloadError::Http{503, std::chrono::seconds(120)}});
        // The largest 64-bit count of seconds does not fit in nanoseconds, so the duration
        // saturates instead of wrapping.
        h.retry_after = "18446744073709551615";
        cases.push_back({"503 with the largest Retry-After saturates", h, plan,
                         DownloadError::Http{503, std::chrono::nanoseconds::max()}});
    }
    {
        ResponseHead h = ok206();
        // gzip is refused unless the plan marks the file itself as gzip, and even then br is
        // refused.
        h.content_encoding = "gzip";
        cases.push_back({"gzip", h, plan, DownloadError::UnsupportedEncoding{"gzip"}});
        RangeValidators gzip_file = plan;
        gzip_file.gzip_file = true;
        cases.push_back({"gzip on a gzip file", h, gzip_file, std::nullopt});
        h.content_encoding = "x-gzip";
        cases.push_back({"x-gzip on a gzip file", h, gzip_file, std::nullopt});
        h.content_encoding = "br";
        cases.push_back(
            {"br on a gzip file", h, gzip_file, DownloadError::UnsupportedEncoding{"br"}});
        h.content_encoding = "Identity";
        cases.push_back({"identity in capitals", h, plan, std::nullopt});
        h.content_encoding = "gzip\xff";
        cases.push_back({"an unreadable Content-Encoding is ignored", h, plan, std::nullopt});
    }
    {
        ResponseHead h = ok206();
        h.etag = "\"v2\"";
        cases.push_back({"206 with another ETag", h, plan, etag_changed});
        h.etag = "W/\"v1\"";
        cases.push_back({"206 with the weak form of the ETag", h, plan, etag_changed});
    }
    {
        ResponseHead h = ok206();
        // With a matching strong ETag, Last-Modified is not consulted.
        h.last_modified = "Wed, 02 Dec 2026 10:00:00 GMT";
        cases.push_back({"the strong ETag decides alone: another Last-Modified beside it", h, plan,
                         std::nullopt});
        h.last_modified = "Wed, 02 Dec 2026 10:00:00 GMT\xe2\x80\x8b";
        cases.push_back(
            {"Last-Modified with a byte outside ASCII is not compared", h, plan, std::nullopt});
    }
    {
        ResponseHead h = ok206();
        // Content-Length may equal the 100 bytes the range names but not exceed them.
        h.content_length = 100;
        cases.push_back({"announced length of the range", h, plan, std::nullopt});
        h.content_length = 101;
        cases.push_back(
            {"announced length past the range", h, plan,
             DownloadError::RepresentationChanged{"server sent more bytes than requested"}});
    }
    {
        ResponseHead h = ok206();
        // An answer may name another end: 100-999 ends at 1000 and 100-149 at 150. Content-Length
        // is then held to the 50 bytes named, so 51 fails.
        h.content_range = "bytes 100-999/1000";
        h.content_length = 900;
        cases.push_back(
            {"from the asked start to the end of the file", h, plan, std::nullopt, 1000});
        h.content_range = "bytes 100-149/1000";
        h.content_length = 50;
        cases.push_back({"shorter than asked", h, plan, std::nullopt, 150});
        h.content_length = 51;
        cases.push_back(
            {"shorter, announcing more than it names", h, plan,
             DownloadError::RepresentationChanged{"server sent more bytes than requested"}});
    }
    {
        // With no ETag planned, Last-Modified decides, and a missing one fails because nothing can
        // be compared.
        const RangeValidators dated{std::nullopt, "Tue, 01 Dec 2026 10:00:00 GMT", 1000};
        ResponseHead h = ok206();
        cases.push_back({"a date alone, the same on the answer", h, dated, std::nullopt});
        h.last_modified = "Wed, 02 Dec 2026 10:00:00 GMT";
        cases.push_back({"a date alone, another on the answer", h, dated,
                         DownloadError::RepresentationChanged{"Last-Modified changed"}});
        h.last_modified.reset();
        cases.push_back({"a date alone, missing from the answer", h, dated,
                         DownloadError::RepresentationChanged{"no Last-Modified to compare"}});
    }
    // Each value fails with bad_range. The header must be present and parse as a byte range that
    // starts at 100, ends within the file and carries the known total 1000.
    for (const auto& [name, value] : std::vector<std::pair<const char*, const char*>>{
             {"no Content-Range", nullptr},
             {"other start", "bytes 101-199/1000"},
             {"an end past the file", "bytes 100-1000/1000"},
             {"other total", "bytes 100-199/1001"},
             {"unknown total", "bytes 100-199/*"},
             {"unsatisfied form", "bytes */1000"},
             {"unparsable", "bytes 100-199"},
         }) {
        ResponseHead h = ok206();
        h.content_range = value ? std::optional<std::string_view>(value) : std::nullopt;
        cases.push_back({name, h, plan, bad_range});
    }
    for (const Case& c : cases) {
        const auto result = check_range_response(c.head, c.plan, 100);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error(), *c.error)
                << c.name << ": " << format_download_error(result.error());
        } else {
            // The streamed text is built only when the assertion fails, so result.error() is read
            // only from an error result.
            ASSERT_TRUE(result) << c.name << ": " << format_download_error(result.error());
            EXPECT_EQ(*result, c.answer_end) << c.name;
        }
    }
}

TEST(AfterFailure, Table) {
    struct Case {
        const char* name;
        DownloadError error;
        std::uint32_t attempts;
        bool throttled, hand_back, retry;
    };
    // With a limit of 5, transport and truncation failures retry until the fifth attempt, which
    // hands back instead. 503 and 429 throttle and hand back, retrying while attempts remain, and
    // 500 retries. 501, cancellation, a stopped writer and unhonored ranges end at once.
    const Case cases[] = {
        {"transport, first failure", DownloadError::Transport{"reset"}, 1, false, false, true},
        {"truncated, fourth failure", DownloadError::Truncated{10}, 4, false, false, true},
        {"fifth failure without progress", DownloadError::Transport{"reset"}, 5, false, true,
         false},
        {"503 hands back and may retry", DownloadError::Http{503, std::nullopt}, 1, true, true,
         true},
        {"429 exhausted", DownloadError::Http{429, std::nullopt}, 5, true, true, false},
        {"500 retried", DownloadError::Http{500, std::nullopt}, 2, false, false, true},
        {"501 is final", DownloadError::Http{501, std::nullopt}, 1, false, false, false},
        {"canceled is final", DownloadError::Canceled{}, 1, false, false, false},
        {"writer gone is final", IoError{"writer stopped"}, 1, false, false, false},
        {"ranges not honored is final", DownloadError::RangesNotHonored{}, 1, false, false, false},
    };
    for (const Case& c : cases) {
        const FailureStep step = after_failure(c.error, c.attempts, 5);
        EXPECT_EQ(step.throttled, c.throttled) << c.name;
        EXPECT_EQ(step.hand_back, c.hand_back) << c.name;
        EXPECT_EQ(step.retry, c.retry) << c.name;
    }
}

}  // namespace
}  // namespace quillo::engine
