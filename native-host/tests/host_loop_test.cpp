/*
 * Unit tests that drive host_main_loop through HostDeps with in-memory streams, a scripted
 * exchange, a start function that counts its calls, and a fake clock that each pause only moves
 * on. A test sets answer_, start_error_ or output_.broken, calls run with concatenated frames,
 * then checks the reply frames, the serialized requests that reached the exchange, the start count
 * and the diagnostics. Fixture members outlive each run call within a test, so tests that loop
 * over cases clear output_ and diagnostics_ themselves, while exchanged_ and starts_ keep
 * counting.
 */
#include "native-host/host_loop.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/clock.h"
#include "native-host/tests/frames.h"

namespace quillo::native_host {
namespace {

using testing::frame;
using testing::frames_of;

// Hands out its fixed bytes in order and returns 0 once they are used up, which is how the loop
// sees the end of standard input.
class StringReader final : public bridge::ByteReader {
  public:
    explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::size_t, bridge::IoError> read(std::span<char> buffer) override {
        // Never more than what remains: with 10 bytes, at_ at 8 and a 4-byte buffer, 2 bytes are
        // copied and the next read returns 0.
        const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, n, buffer.data());
        at_ += n;
        return n;
    }

  private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// Collects every byte written; with broken set, each write fails with EPIPE, as writing to a
// browser that has closed its end would.
class StringWriter final : public bridge::ByteWriter {
  public:
    std::expected<std::size_t, bridge::IoError> write(std::span<const char> data) override {
        if (broken) {
            return std::unexpected(bridge::IoError::os(EPIPE));
        }
        bytes.append(data.data(), data.size());
        return data.size();
    }
    std::expected<void, bridge::IoError> flush() override { return {}; }
    std::string bytes;
    bool broken = false;
};

const std::string ping = R"({"type":"ping","v":1})";
const std::string video =
    R"({"type":"video","v":1,"requestId":"r1","url":"https://v.test/w","cookies":"sid=secret"})";

// The exchange result that makes the loop start the application and then try again.
bridge::PipeResult not_running() {
    return std::unexpected(bridge::BridgeError::not_running());
}

bridge::Response app_reply() {
    bridge::Response reply = bridge::ok_response(std::nullopt, {});
    reply.active_downloads = 1;
    return reply;
}

// The loop on string streams, a scripted exchange and a fake clock that each pause moves on.
class HostLoop : public ::testing::Test {
  protected:
    // Each call gets a fresh reader over `input` but shares the output, clock, counters and
    // scripted answers with earlier calls in the same test.
    void run(const std::string& input) {
        StringReader reader(input);
        const HostDeps deps{
            .input = &reader,
            .output = &output_,
            .diagnose = [this](std::string_view line) { diagnostics_.emplace_back(line); },
            .exchange =
                [this](const bridge::Request& request) {
                    exchanged_.push_back(bridge::serialize_request(request));
                    // answer_ gets the 1-based count of all exchanges so far in the test, not the
                    // count within this run, because exchanged_ is never cleared here.
                    return answer_(exchanged_.size());
                },
            .start_desktop = [this]() -> platform::IoResult<void> {
                ++starts_;
                if (start_error_) {
                    return std::unexpected(*start_error_);
                }
                return {};
            },
            .clock = &clock_,
            .pause = [this](std::chrono::nanoseconds wait) { clock_.advance(wait); },
        };
        host_main_loop(deps);
    }
    std::vector<std::string> replies() const { return frames_of(output_.bytes); }

    base::FakeClock clock_;
    StringWriter output_;
    std::vector<std::string> diagnostics_;
    std::vector<std::string> exchanged_;
    int starts_ = 0;
    std::optional<platform::IoError> start_error_;
    // The result of the n-th exchange (from 1).
    std::function<bridge::PipeResult(std::size_t)> answer_ = [](std::size_t) {
        return app_reply();
    };
};

TEST_F(HostLoop, EndsQuietlyAtTheEndOfInput) {
    run("");
    EXPECT_EQ(output_.bytes, "");
    EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(HostLoop, RefusesBadRequestsWithoutForwardingAndGoesOn) {
    const std::string bad_link =
        R"({"type":"add","v":1,"requestId":"r2","idempotencyKey":"k","url":"ftp://x/",)"
        R"("source":"capture"})";
    // An empty object lacks `type`, the ftp link is rejected, and version 2 is refused; each still
    // gets its own reply, with a requestId only where one could be read (r2), and only the last
    // ping reaches the exchange.
    run(frame("{}") + frame(bad_link) + frame(R"({"type":"ping","v":2})") + frame(ping));
    EXPECT_EQ(replies(),
              (std::vector<std::string>{
                  R"({"v":1,"ok":false,"code":"invalid_message",)"
                  R"("message":"missing field `type` at line 1 column 2"})",
                  R"({"v":1,"requestId":"r2","ok":false,"code":"invalid_message",)"
                  R"("message":"only http and https links can be downloaded"})",
                  R"({"v":1,"ok":false,"code":"invalid_message",)"
                  R"("message":"unsupported protocol version 2"})",
                  R"({"v":1,"ok":true,"ids":[],"appVersion":"0.19.0","activeDownloads":1})"}));
    EXPECT_EQ(exchanged_, std::vector<std::string>{ping});
    EXPECT_TRUE(diagnostics_.empty());
}

TEST_F(HostLoop, ExchangeFailuresBecomeReplies) {
    struct Case {
        bridge::BridgeError error;
        std::string reply;
        std::vector<std::string> diagnostics;
    };
    const std::vector<Case> cases = {
        {bridge::BridgeError::untrusted(),
         R"({"v":1,"requestId":"r1","ok":false,"code":"untrusted",)"
         R"("message":"the bridge endpoint is not Brastow Downloader"})",
         {"the bridge endpoint is not Brastow Downloader"}},
        {bridge::BridgeError::pipe_io(bridge::IoError::bare(bridge::IoErrorKind::TimedOut)),
         R"({"v":1,"requestId":"r1","ok":false,"code":"bridge_error",)"
         R"("message":"bridge error: timed out"})",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        output_.bytes.clear();
        diagnostics_.clear();
        // Capturing c by reference holds because run finishes within the same loop iteration.
        answer_ = [&](std::size_t) -> bridge::PipeResult { return std::unexpected(c.error); };
        run(frame(video));
        EXPECT_EQ(replies(), std::vector<std::string>{c.reply});
        EXPECT_EQ(diagnostics_, c.diagnostics);
    }
    // Neither an Untrusted nor a timed-out exchange leads to a start; only NotRunning does.
    EXPECT_EQ(starts_, 0);
}

TEST_F(HostLoop, AnApplicationThatCannotStartIsNotInstalled) {
    start_error_ = platform::io_error_from_errno(ENOENT);
    answer_ = [](std::size_t) { return not_running(); };
    run(frame(video));
    EXPECT_EQ(replies(),
              std::vector<std::string>{
                  R"({"v":1,"requestId":"r1","ok":false,"code":"not_installed",)"
                  R"("message":"Brastow Downloader could not be started. Is it installed?"})"});
    ASSERT_EQ(diagnostics_.size(), 1u);
    EXPECT_EQ(diagnostics_[0], "cannot start Brastow Downloader: " +
                                   platform::to_string(platform::io_error_from_errno(ENOENT)));
    // One exchange before the failed start and no retries after it.
    EXPECT_EQ(exchanged_.size(), 1u);
}

// Started, the application comes up on the fourth try; the next request finds it down again
// and starts it anew: nothing is remembered between requests.
TEST_F(HostLoop, AfterAStartTheHostTriesAgainUntilTheApplicationAnswers) {
    // First request: exchange 1 is NotRunning, so a start follows; exchanges 2, 3 and 4 each come
    // after a pause, and 4 answers. Second request: 5 fails, a new start follows, 6 and 7 come
    // after a pause each. That gives 7 exchanges, 2 starts and 5 pauses.
    answer_ = [](std::size_t n) -> bridge::PipeResult {
        return n == 4 || n == 7 ? bridge::PipeResult(app_reply()) : not_running();
    };
    const auto before = clock_.steady_now();
    run(frame(ping) + frame(ping));
    EXPECT_EQ(replies().size(), 2u);
    EXPECT_EQ(replies()[0], bridge::serialize_response(app_reply()));
    EXPECT_EQ(replies()[1], bridge::serialize_response(app_reply()));
    EXPECT_EQ(exchanged_.size(), 7u);
    EXPECT_EQ(starts_, 2);
    // Three waits of 250 ms, then two.
    EXPECT_EQ(clock_.steady_now() - before, 5 * RETRY_WAIT);
}

// Never up: tries at 0.25 s ... 15 s after the start (the last one is the first NotRunning
// later than 14 whole seconds), then "not_running".
TEST_F(HostLoop, AnApplicationThatNeverListensIsNotRunningAfterFifteenSeconds) {
    answer_ = [](std::size_t) { return not_running(); };
    run(frame(R"({"type":"status","v":1,"id":"d1"})"));
    EXPECT_EQ(replies(),
              std::vector<std::string>{R"({"v":1,"ok":false,"code":"not_running",)"
                                       R"("message":"Brastow Downloader did not start in time"})"});
    // One try before the start, then 60 tries 250 ms apart, the last at 15 s.
    EXPECT_EQ(exchanged_.size(), 1u + 60u);
    EXPECT_EQ(starts_, 1);
}

// Exchanges 1 and 2 are NotRunning; the end-of-file error on exchange 3 is relayed at once as
// bridge_error, with no further tries.
TEST_F(HostLoop, AnOtherResultAfterTheStartEndsTheWaiting) {
    answer_ = [](std::size_t n) -> bridge::PipeResult {
        if (n < 3) {
            return not_running();
        }
        return std::unexpected(bridge::BridgeError::pipe_io(
            bridge::IoError::bare(bridge::IoErrorKind::UnexpectedEof)));
    };
    run(frame(ping));
    EXPECT_EQ(replies(),
              std::vector<std::string>{R"({"v":1,"ok":false,"code":"bridge_error",)"
                                       R"("message":"bridge error: unexpected end of file"})"});
    EXPECT_EQ(exchanged_.size(), 3u);
}

TEST_F(HostLoop, AFrameThatCannotBeReadEndsTheLoopWithoutAReply) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        // The frame after it is never read.
        {std::string("\x80\x84\x1e\x00", 4) + frame(ping),
         "bad frame from browser: message of 2000000 bytes exceeds the 1048576 byte limit"},
        {std::string("\x05\x00\x00\x00{}", 6), "bad frame from browser: early eof"},
    };
    // Each input starts with a good ping, so exactly one reply comes before the frame that cannot
    // be read.
    for (const auto& [input, diagnostic] : cases) {
        diagnostics_.clear();
        run(frame(ping) + input);
        EXPECT_EQ(replies().size(), 1u);
        EXPECT_EQ(diagnostics_, std::vector<std::string>{diagnostic});
        output_.bytes.clear();
    }
}

// The first reply's write fails and the loop stops, so the second ping is never exchanged and no
// diagnostic is given.
TEST_F(HostLoop, AReplyThatCannotBeWrittenEndsTheLoopQuietly) {
    output_.broken = true;
    run(frame(ping) + frame(ping));
    EXPECT_EQ(exchanged_.size(), 1u);
    EXPECT_TRUE(diagnostics_.empty());
}

}  // namespace
}  // namespace quillo::native_host
