/*
 * Runs whole downloads through run_download against local servers and checks what reaches the
 * disk, the sink and the server. A LoopbackServer serves seeded bodies and scripted faults. A
 * DrippingServer on raw sockets sends headers four bytes at a time. The last test fetches over
 * HTTP/3 from a local TLS server. RecordingSink keeps the partial paths, final URLs and finalize
 * paths a run made durable, so tests can find the partial file and see that a failed run never
 * finalizes. Runs that must be cancelled or watched midway go on a jthread while the test polls
 * progress and the sink.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <thread>

#include "engine/download.h"
#include "engine/finish.h"
#include "platform/fault_file_system.h"
#include "test/support/caddy_server.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"
#include "engine/tests/origin_url.h"

namespace quillo::engine {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using test::LoopbackServer;

// Remembers what the run made durable. persist_progress comes from the writer thread.
class RecordingSink final : public DownloadSink {
  public:
    // Keeps the partial path so tests can delete or inspect the file, and the final URL so tests
    // can see what was saved.
    std::expected<void, IoError> persist_plan(const DownloadPlan& plan) override {
        std::lock_guard lock(mutex_);
        plans_.push_back(plan.partial_path);
        final_urls_.push_back(plan.final_url);
        return {};
    }
    // No test here needs the progress rows, so they are dropped.
    std::expected<void, IoError> persist_progress(const std::vector<store::Segment>&) override {
        return {};
    }
    std::expected<void, IoError> persist_finalizing(const fs::path& final_path) override {
        std::lock_guard lock(mutex_);
        finalizing_.push_back(final_path);
        return {};
    }
    std::vector<fs::path> plans() const {
        std::lock_guard lock(mutex_);
        return plans_;
    }
    std::vector<fs::path> finalizing() const {
        std::lock_guard lock(mutex_);
        return finalizing_;
    }
    std::vector<std::string> final_urls() const {
        std::lock_guard lock(mutex_);
        return final_urls_;
    }

  private:
    // Guards all three lists: the run fills them on its own thread while a test may read them.
    mutable std::mutex mutex_;
    std::vector<fs::path> plans_;
    std::vector<std::string> final_urls_;
    std::vector<fs::path> finalizing_;
};

std::shared_ptr<const Engine> make_engine(EngineConfig config, ClientSettings settings = {}) {
    auto engine = create_engine(config, settings);
    EXPECT_TRUE(engine.has_value());
    return std::make_shared<const Engine>(*std::move(engine));
}

// Back-off of a millisecond or two, so retries cost no test time.
EngineConfig quick_retries() {
    EngineConfig config;
    config.retry_base = std::chrono::milliseconds(1);
    config.retry_max = std::chrono::milliseconds(4);
    return config;
}

// Writes the text to a throwaway sandbox file and hashes it with hash_file; a failed hash gives an
// empty string.
std::string sha256_of(const std::string& text) {
    test::Sandbox box;
    auto digest = hash_file(box.write_file("x", text));
    return digest ? digest->sha256 : "";
}

// A probe asks for the first byte only, so requests with exactly that Range are counted as probes.
std::size_t probes(const LoopbackServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests_for(path)) {
        n += r.header("Range") == "bytes=0-0";
    }
    return n;
}

// Binary mode keeps the seeded body's bytes exactly as written.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Requests for ranges other than the probe's first byte.
std::size_t range_requests(const LoopbackServer& server, const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : server.requests_for(path)) {
        n += r.header("Range").has_value() && r.header("Range") != "bytes=0-0";
    }
    return n;
}

class DriverNet : public ::testing::Test {
  protected:
    // 1,500,000 bytes, which the ranged tests split into three ranges of 500,000 once the split
    // thresholds are lowered.
    static constexpr std::uint64_t kSize = 1'500'000;

    // Each test gets /f.bin with seed 7, whose bytes are LoopbackServer::body(7, 0, kSize).
    void SetUp() override {
        fs::create_directories(dest());
        server_.serve("/f.bin", {.size = kSize, .seed = 7});
    }

    fs::path dest() const { return box_ / "dl"; }

    DownloadJob job(std::string path = "/f.bin") const {
        return DownloadJob{.url = server_.url(path), .dest_dir = dest()};
    }

    // Every run uses the fixture's sink, progress and cancel token; tests with several cases
    // replace them between cases.
    std::expected<DownloadOutcome, DownloadError> run(DownloadJob job, RunEnvironment env = {}) {
        return run_download(engine_, std::move(job), sink_, progress_, cancel_, env);
    }

    test::Sandbox box_;
    LoopbackServer server_;
    // Tests that need other settings replace the engine before calling run.
    std::shared_ptr<const Engine> engine_ = make_engine(quick_retries());
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<TransferProgress> progress_ = std::make_shared<TransferProgress>();
    runtime::CancellationToken cancel_;
};

TEST_F(DriverNet, ProbeRetriesOnlyWhatIsWorthRetrying) {
    struct Case {
        std::vector<int> statuses;  // the answers before the file itself
        std::size_t probes;
        std::optional<DownloadError> error;
    };
    // Four 503s then the file take five probes, all but the last retried; a fifth 503 ends the run
    // with that status. 429 and 502 are retried too, while 404 and 501 end the run on the first
    // probe.
    const Case cases[] = {
        {{503, 503, 503, 503}, 5, std::nullopt},
        {{503, 503, 503, 503, 503}, 5, DownloadError::Http{503, std::nullopt}},
        {{429, 502}, 3, std::nullopt},
        {{404}, 1, DownloadError::NotFound{404}},
        {{501}, 1, DownloadError::Http{501, std::nullopt}},
    };
    int round = 0;
    for (const Case& c : cases) {
        // A fresh path per case, so neither faults nor request counts carry over.
        const std::string path = "/case" + std::to_string(round++) + ".bin";
        server_.serve(path, {.size = kSize, .seed = 7});
        for (int status : c.statuses) {
            // The pushed faults answer the path's next requests in order, before it is served
            // normally.
            server_.push_fault(path, Fault::status_code(status));
        }
        auto outcome = run(job(path));
        EXPECT_EQ(probes(server_, path), c.probes) << path;
        if (c.error) {
            ASSERT_FALSE(outcome) << path;
            EXPECT_EQ(outcome.error(), *c.error) << format_download_error(outcome.error());
        } else {
            ASSERT_TRUE(outcome) << path << ": " << format_download_error(outcome.error());
            EXPECT_TRUE(file_text(outcome->final_path) == LoopbackServer::body(7, 0, kSize));
        }
    }
}

TEST_F(DriverNet, CancelDuringBackOffEndsTheRunWithoutAnotherProbe) {
    // A back-off of a full minute: only a cancel that reaches the wait can end the run within the
    // 5 s below.
    EngineConfig slow = quick_retries();
    slow.retry_base = std::chrono::seconds(60);
    slow.retry_max = std::chrono::seconds(60);
    engine_ = make_engine(slow);
    server_.push_fault("/f.bin", Fault::status_code(503));

    std::optional<std::expected<DownloadOutcome, DownloadError>> outcome;
    std::atomic<bool> finished{false};
    std::jthread runner([&] {
        outcome = run(job());
        finished = true;
    });
    // Once the first probe is seen, its 503 sends the run into the minute-long back-off.
    ASSERT_TRUE(test::wait_for([&] { return probes(server_, "/f.bin") == 1; }));
    cancel_.cancel();
    ASSERT_TRUE(test::wait_for([&] { return finished.load(); }, std::chrono::seconds(5)));
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), DownloadError::Canceled{});
    // No second probe and no plan: the cancel came before anything was planned.
    EXPECT_EQ(probes(server_, "/f.bin"), 1u);
    EXPECT_TRUE(sink_->plans().empty());
}

// A partial file deleted while bytes arrive (alone, or with its folder) stops the download at
// its next checkpoint, long before the rest of the file is fetched, with the path in the text.
// A single stream has no checkpoints: its finish says the same.
TEST_F(DriverNet, APartialFileDeletedMidDownloadStopsItNamingWhatIsGone) {
    struct Case {
        const char* name;
        bool ranges;
        bool with_folder;
        std::uint64_t size;  // at 2 MB/s
    };
    const Case cases[] = {
        {"deleted", true, false, 8'000'000},
        {"deleted with its folder", true, true, 8'000'000},
        {"deleted under a single stream", false, false, 1'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server;
        server.serve("/slow.bin",
                     {.size = c.size, .seed = 3, .ranges = c.ranges, .rate_limit = 2'000'000});
        EngineConfig config = quick_retries();
        // A checkpoint every 64 KiB or 20 ms finds the missing file soon after it goes.
        config.checkpoint_bytes = 64 * 1024;
        config.checkpoint_interval = std::chrono::milliseconds(20);
        engine_ = make_engine(config);
        // Fresh sink and progress per case, so plans().at(0) is this case's partial file.
        sink_ = std::make_shared<RecordingSink>();
        progress_ = std::make_shared<TransferProgress>();
        // Recreated each case because the folder case removes it.
        fs::create_directories(dest());

        std::optional<std::expected<DownloadOutcome, DownloadError>> outcome;
        std::atomic<bool> finished{false};
        std::jthread runner([&] {
            outcome = run(DownloadJob{.url = server.url("/slow.bin"), .dest_dir = dest()});
            finished = true;
        });
        // Once bytes are counted the plan is stored, since persist_plan comes before any range is
        // fetched.
        ASSERT_TRUE(test::wait_for([&] { return progress_->received.load() > 0; }));
        const fs::path partial = sink_->plans().at(0);
        if (c.with_folder) {
            fs::remove_all(dest());
        } else {
            fs::remove(partial);
        }
        ASSERT_TRUE(test::wait_for([&] { return finished.load(); }, std::chrono::seconds(20)));
        ASSERT_FALSE(*outcome);
        EXPECT_EQ(format_download_error(outcome->error()),
                  c.with_folder ? "file error: the download folder was deleted or moved: " + dest().string()
                                : "file error: the partial file was deleted or moved: " + partial.string());
        // A fresh server per case, so bytes_sent is this case's alone; less than half shows the
        // run stopped early.
        EXPECT_LT(server.bytes_sent(), c.size / 2);
        EXPECT_TRUE(sink_->finalizing().empty());
    }
}

TEST_F(DriverNet, WrongDigestKeepsThePartialFileAndNeverFinalizes) {
    DownloadJob wrong = job();
    // A well-formed digest that the body does not have.
    wrong.expected_sha256 = std::string(64, 'a');
    auto outcome = run(std::move(wrong));
    ASSERT_FALSE(outcome);
    const auto* mismatch = outcome.error().get_if<DownloadError::HashMismatch>();
    ASSERT_NE(mismatch, nullptr) << format_download_error(outcome.error());
    EXPECT_EQ(mismatch->expected, std::string(64, 'a'));
    EXPECT_EQ(mismatch->actual, sha256_of(LoopbackServer::body(7, 0, kSize)));
    ASSERT_EQ(sink_->plans().size(), 1u);
    // The error names the kept partial file, the same path the plan stored.
    EXPECT_EQ(mismatch->partial, sink_->plans().front());
    EXPECT_EQ(fs::file_size(mismatch->partial), kSize);
    EXPECT_TRUE(sink_->finalizing().empty());
    EXPECT_FALSE(fs::exists(dest() / "f.bin"));
}

TEST_F(DriverNet, FinishesUnderAFreeNameWithItsOrigin) {
    // Occupies the name the download would take, so the run must pick the next free one.
    box_.write_file("dl/f.bin", "an older download");
    // The query and fragment appear neither in the file's name nor in its recorded origin.
    DownloadJob checked = job("/f.bin?sig=secret#frag");
    std::string expected = sha256_of(LoopbackServer::body(7, 0, kSize));
    // Upper case with spaces around it: the expected digest still matches, and the outcome reports
    // the digest in lower case.
    std::ranges::transform(expected, expected.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    checked.expected_sha256 = " " + expected + " ";
    auto outcome = run(std::move(checked));
    ASSERT_TRUE(outcome) << format_download_error(outcome.error());
    EXPECT_EQ(outcome->final_path, dest() / "f (1).bin");
    EXPECT_EQ(outcome->sha256, sha256_of(LoopbackServer::body(7, 0, kSize)));
    EXPECT_EQ(box_.read_file("dl/f.bin"), "an older download");
    EXPECT_EQ(sink_->finalizing(), std::vector<fs::path>{dest() / "f (1).bin"});
    // The known total and received count match the file, and plain HTTP to the loopback server is
    // not HTTP/3.
    EXPECT_EQ(progress_->known_total(), kSize);
    EXPECT_EQ(progress_->received.load(), kSize);
    EXPECT_FALSE(progress_->http3.load());
    // Every partial file is gone once the file is in place.
    for (const auto& partial : sink_->plans()) {
        EXPECT_FALSE(fs::exists(partial));
    }
    test::expect_origin_url(outcome->final_path, server_.url("/f.bin"));
}

// A link that still holds a user name and password logs in with them as a header, through a
// redirect on its origin; the final URL that the plan saves carries neither.
TEST_F(DriverNet, ALinksCredentialIsSentAsAHeaderAndKeptOutOfTheFinalUrl) {
    const std::string basic = "Basic dTpwdw==";  // u:pw
    // /private.bin is served with this authorization set, and /go redirects to it.
    server_.serve("/private.bin", {.size = kSize, .seed = 7, .authorization = basic});
    server_.serve_redirect("/go", "private.bin");
    auto outcome =
        run(DownloadJob{.url = "http://u:pw@127.0.0.1:" + std::to_string(server_.port()) + "/go",
                        .dest_dir = dest()});
    ASSERT_TRUE(outcome) << format_download_error(outcome.error());
    EXPECT_EQ(box_.read_file("dl/private.bin"), LoopbackServer::body(7, 0, kSize));
    // The saved final URL is the redirect's target, without the user name and password.
    EXPECT_EQ(sink_->final_urls(), std::vector<std::string>{server_.url("/private.bin")});
    // Every request, the redirect and the file's alike, carries the header.
    for (const auto& request : server_.requests()) {
        EXPECT_EQ(request.header("Authorization"), basic) << request.path;
    }
}

TEST_F(DriverNet, CompletesWithoutHardLinksOrAttributes) {
    // Link always fails with EPERM and setting an attribute always fails with EOPNOTSUPP.
    platform::FaultFileSystem faults;
    faults.arm(platform::FaultOp::Link, {.errnum = EPERM, .repeat = true});
    faults.arm(platform::FaultOp::SetXattr, {.errnum = EOPNOTSUPP, .repeat = true});
    auto outcome = run(job(), RunEnvironment{.fs = &faults});
    ASSERT_TRUE(outcome) << format_download_error(outcome.error());
    EXPECT_EQ(outcome->final_path, dest() / "f.bin");
    EXPECT_EQ(fs::file_size(outcome->final_path), kSize);
    // With no hard link the partial file is moved into place by one rename.
    EXPECT_EQ(faults.calls(platform::FaultOp::Rename), 1u);
    // The attribute is tried once, and its failure does not stop the run.
    EXPECT_EQ(faults.calls(platform::FaultOp::SetXattr), 1u);
    EXPECT_FALSE(fs::exists(sink_->plans().front()));
}

// Archives that servers label with a gzip Content-Encoding arrive as the archive itself; any
// other encoded answer would leave bytes under a name that does not say so, and is refused.
TEST_F(DriverNet, GzipLabelledArchivesKeepTheirBytes) {
    // No size floor for splitting and 256 KiB segments, so a ranged answer of this size goes to
    // several workers.
    EngineConfig split = quick_retries();
    split.split_min_size = 0;
    split.min_segment = 256 * 1024;
    engine_ = make_engine(split);
    // A real gzip member in front, so that an HTTP layer that decoded would change the bytes.
    const std::string archive =
        std::string(
            "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\xe7"
            "\x02\x00\x20\x30\x3a\x36\x06\x00\x00\x00",
            26) +
        LoopbackServer::body(11, 0, kSize);
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* path;
        Headers headers;
        bool ranges;
        std::optional<std::string> saved_as;      // nullopt: refused
        std::optional<std::string> refused = {};  // the encoding named in the error
    };
    // Saved: gzip or x-gzip, in any case, on a name that says gzip, whether from the path or
    // Content-Disposition, or with a gzip Content-Type. Refused: the same encodings on other
    // names, and br even on a .tar.gz.
    const Case cases[] = {
        {"/one.tar.gz", {{"Content-Encoding", "gzip"}}, true, "one.tar.gz"},
        {"/two.tar.gz", {{"Content-Encoding", "x-gzip"}}, true, "two.tar.gz"},
        {"/three.tar.gz", {{"Content-Encoding", "gzip"}}, false, "three.tar.gz"},
        {"/four.tar.gz", {{"Content-Encoding", "X-Gzip"}}, false, "four.tar.gz"},
        {"/get",
         {{"Content-Encoding", "gzip"}, {"Content-Disposition", "attachment; filename=logs.TGZ"}},
         true,
         "logs.TGZ"},
        {"/blob",
         {{"Content-Encoding", "x-gzip"}, {"Content-Type", "application/x-gzip; charset=binary"}},
         false,
         "blob"},
        {"/file.bin", {{"Content-Encoding", "gzip"}}, true, std::nullopt, "gzip"},
        {"/plain/file.bin", {{"Content-Encoding", "x-gzip"}}, false, std::nullopt, "x-gzip"},
        {"/notes",
         {{"Content-Encoding", "gzip"}, {"Content-Disposition", "attachment; filename=notes.txt"}},
         true,
         std::nullopt,
         "gzip"},
        {"/five.tar.gz", {{"Content-Encoding", "br"}}, true, std::nullopt, "br"},
    };
    for (const Case& c : cases) {
        // Size 0 with explicit content: the server sends the archive with the case's headers, with
        // or without ranges.
        server_.serve(c.path,
                      {.size = 0, .ranges = c.ranges, .headers = c.headers, .content = archive});
        DownloadJob ranged = job(c.path);
        // Three fixed workers with adaptive growth off, so the count of range requests can be
        // checked.
        ranged.max_workers = 3;
        ranged.adaptive = false;
        auto outcome = run(std::move(ranged));
        // Refused cases name the encoding as the server sent it.
        if (!c.saved_as) {
            ASSERT_FALSE(outcome) << c.path;
            EXPECT_EQ(outcome.error(), DownloadError::UnsupportedEncoding{*c.refused}) << c.path;
            continue;
        }
        ASSERT_TRUE(outcome) << c.path << ": " << format_download_error(outcome.error());
        EXPECT_EQ(outcome->final_path.filename(), *c.saved_as) << c.path;
        // The saved bytes hash like the archive, so nothing decoded them.
        EXPECT_EQ(outcome->sha256, sha256_of(archive)) << c.path;
        // The ranged rows must have reached the range workers, several of them.
        EXPECT_EQ(range_requests(server_, c.path) >= 3, c.ranges) << c.path;
    }
}

// A script that makes the file for every request stamps each answer's Last-Modified with the
// time of answering: the date changes at every answer while the file does not. It must
// neither stop a download that a strong ETag guards nor pass for proof that ranges fit.
TEST_F(DriverNet, ALastModifiedStampedOnEachAnswerProvesNothing) {
    // Splitting as above, so a file that allows ranges is fetched as three ranges of 500,000
    // bytes.
    EngineConfig split = quick_retries();
    split.split_min_size = 0;
    split.min_segment = 256 * 1024;
    engine_ = make_engine(split);
    struct Case {
        const char* path;
        std::string etag;
        std::vector<Fault> faults;
        bool ranged;  // a file that completes was fetched as ranges, several of them
        std::optional<DownloadError> error = std::nullopt;  // nullopt: the file completes
    };
    // A strong ETag lets ranges go ahead despite the moving date; with no ETag the file still
    // completes but without several ranges; an ETag that changes on a later range stops the run.
    const Case cases[] = {
        {"/etag.bin", "\"v1\"", {}, true},
        {"/bare.bin", "", {}, false},
        // The second of three ranges starts at 500000: the file changes under it.
        {"/changed.bin",
         "\"v1\"",
         {Fault::change_etag("\"v2\"").for_range_start(500'000)},
         true,
         DownloadError::RepresentationChanged{"ETag changed"}},
    };
    for (const Case& c : cases) {
        // stamp_each_answer gives each answer a new Last-Modified while the body stays the same.
        server_.serve(c.path,
                      {.size = kSize, .seed = 9, .etag = c.etag, .stamp_each_answer = true});
        for (const Fault& fault : c.faults) {
            server_.push_fault(c.path, fault);
        }
        DownloadJob ranged = job(c.path);
        ranged.max_workers = 3;
        ranged.adaptive = false;
        auto outcome = run(std::move(ranged));
        if (c.error) {
            ASSERT_FALSE(outcome) << c.path;
            EXPECT_EQ(outcome.error(), *c.error) << format_download_error(outcome.error());
            continue;
        }
        ASSERT_TRUE(outcome) << c.path << ": " << format_download_error(outcome.error());
        EXPECT_TRUE(file_text(outcome->final_path) == LoopbackServer::body(9, 0, kSize)) << c.path;
        EXPECT_EQ(range_requests(server_, c.path) >= 3, c.ranged) << c.path;
    }
}

// Servers that refuse the first byte with 416 although a plain GET works: some do so for an
// empty file, some for every range of a file.
TEST_F(DriverNet, ARefusedFirstByteIsAskedForWithoutRange) {
    struct Case {
        const char* path;
        std::uint64_t size;
        std::vector<Fault> faults;
        std::optional<DownloadError> error = std::nullopt;  // nullopt: the file completes
    };
    // A 416 on the probe, whether the file has bytes or is empty, leads to a plain GET that
    // completes; when that GET gets 404 the run fails as not found.
    const Case cases[] = {
        {"/any-range.bin", kSize, {Fault::status_code(416)}},
        {"/empty-silent.bin", 0, {Fault::status_code(416)}},
        {"/empty.bin", 0, {}},  // 416 with "bytes */0": the file is empty, nothing more to ask
        {"/gone.bin",
         kSize,
         {Fault::status_code(416), Fault::status_code(404)},
         DownloadError::NotFound{404}},
    };
    for (const Case& c : cases) {
        server_.serve(c.path, {.size = c.size, .seed = 4});
        for (const Fault& fault : c.faults) {
            server_.push_fault(c.path, fault);
        }
        auto outcome = run(job(c.path));
        if (c.error) {
            ASSERT_FALSE(outcome) << c.path;
            EXPECT_EQ(outcome.error(), *c.error) << format_download_error(outcome.error());
            continue;
        }
        ASSERT_TRUE(outcome) << c.path << ": " << format_download_error(outcome.error());
        EXPECT_TRUE(file_text(outcome->final_path) == LoopbackServer::body(4, 0, c.size)) << c.path;
        const auto asked = server_.requests_for(c.path);
        ASSERT_FALSE(asked.empty()) << c.path;
        // After a refused probe the last request carries no Range; with no refusal the probe
        // itself was the last request.
        EXPECT_EQ(asked.back().header("Range"),
                  c.faults.empty() ? std::optional<std::string>("bytes=0-0") : std::nullopt)
            << c.path;
    }
}

// A server that answers every connection with a header that never ends: a few bytes at a
// time, each well within any read timeout. Or, given a count of lines, one that ends its
// header after them and sends a short body.
class DrippingServer {
  public:
    // Sent as the body once a header ends; its 11 bytes set the Content-Length.
    static constexpr std::string_view kBody = "hello world";

    explicit DrippingServer(std::optional<int> lines = std::nullopt) : lines_(lines) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Binding port 0 on loopback lets the kernel pick a free port, read back with getsockname.
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        // The acceptor starts last, once the listener and port are set.
        acceptor_ = std::jthread([this](std::stop_token stop) { accept_loop(stop); });
    }
    ~DrippingServer() {
        // Shutting the listener down makes the blocked accept4 fail, so the acceptor returns; it
        // is joined before connections_ is touched, since it appends there.
        acceptor_.request_stop();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        // Every connection thread is then asked to stop, woken from its wait and joined as the
        // vector is cleared.
        for (std::jthread& t : connections_) {
            t.request_stop();
        }
        wake_.notify_all();
        connections_.clear();
        ::close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f.bin"; }
    std::size_t connections() const { return count_.load(); }

  private:
    void accept_loop(std::stop_token stop) {
        while (!stop.stop_requested()) {
            // Fails once the destructor shuts the listener down, ending the loop.
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                return;
            }
            ++count_;
            connections_.emplace_back([this, fd](std::stop_token s) { drip(fd, s); });
        }
    }
    // Four bytes every 20 ms, until the client goes or the server stops.
    void drip(int fd, std::stop_token stop) {
        // With one line the header is 57 bytes: 14 sends of four, 20 ms apart, take about 0.28 s,
        // and the last byte goes out with the blank line and body.
        std::string header =
            "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n";
        // With no count of lines the loop never ends, so neither does the header.
        for (int line = 0; !lines_ || line < *lines_; ++line) {
            header += "X-Line-" + std::to_string(line) + ": dripping\r\n";
            // Fewer than four bytes carry over to the next line.
            while (header.size() >= 4) {
                // A failed or short send means the client has gone; MSG_NOSIGNAL keeps a closed
                // peer from raising SIGPIPE.
                if (::send(fd, header.data(), 4, MSG_NOSIGNAL) != 4) {
                    ::close(fd);
                    return;
                }
                header.erase(0, 4);
                std::unique_lock lock(mutex_);
                // The predicate is never true, so this only sleeps 20 ms or returns early on a
                // stop.
                if (wake_.wait_for(lock, stop, std::chrono::milliseconds(20), [] { return false; });
                    stop.stop_requested()) {
                    ::close(fd);
                    return;
                }
            }
        }
        header += "\r\n";
        header += kBody;
        (void)::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        // After the body only the write side is shut; the socket stays open until the server
        // stops.
        std::unique_lock lock(mutex_);
        wake_.wait(lock, stop, [] { return false; });
        ::close(fd);
    }

    // nullopt: a header that never ends.
    std::optional<int> lines_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Accepted connections, read by the test to count attempts.
    std::atomic<std::size_t> count_{0};
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::vector<std::jthread> connections_;  // touched by the acceptor, then by the destructor
    std::jthread acceptor_;
};

// A header must be in by the header deadline, or the attempt fails as a network error and is
// tried again as one; a body that trickles shows its bytes as they come.
TEST_F(DriverNet, SlowHeadersAndTricklingBodies) {
    EngineConfig config = quick_retries();
    // One second for the header: the endless one never meets it, and the one-line one does in
    // about 0.3 s.
    config.header_timeout = std::chrono::seconds(1);
    // Three attempts, so the endless server should see exactly three connections.
    config.max_attempts = 3;
    engine_ = make_engine(config);
    DrippingServer endless;
    DrippingServer finite(1);  // its header takes about 0.3 s
    // The header comes at once and only the body is paced, so 100 bytes take about 100 s.
    server_.serve("/trickle.bin", {.size = 100, .seed = 2, .rate_limit = 1});  // a byte a second
    enum class Expect { NetworkError, Completes, ShowsBytes };
    struct Case {
        const char* name;
        std::string url;
        Expect expect;
    };
    const Case cases[] = {
        {"a header that never ends", endless.url(), Expect::NetworkError},
        {"a slow header within the deadline", finite.url(), Expect::Completes},
        {"a body that trickles", server_.url("/trickle.bin"), Expect::ShowsBytes},
    };
    for (const Case& c : cases) {
        // Each case gets fresh progress and a fresh token, because the previous case cancelled its
        // own.
        sink_ = std::make_shared<RecordingSink>();
        progress_ = std::make_shared<TransferProgress>();
        cancel_ = runtime::CancellationToken();
        std::optional<std::expected<DownloadOutcome, DownloadError>> outcome;
        std::atomic<bool> finished{false};
        std::jthread runner([&] {
            outcome = run(DownloadJob{.url = c.url, .dest_dir = dest()});
            finished = true;
        });
        // The body is far from done when two bytes show, so bytes must appear as they arrive
        // rather than when the file completes.
        if (c.expect == Expect::ShowsBytes) {
            EXPECT_TRUE(test::wait_for([&] { return progress_->received.load() >= 2; }))
                << c.name << ": " << progress_->received.load() << " bytes shown";
            EXPECT_FALSE(finished.load()) << c.name;
            cancel_.cancel();
            runner.join();
            continue;
        }
        const bool ended = test::wait_for([&] { return finished.load(); });
        EXPECT_TRUE(ended) << c.name << ": still running";
        // Changes nothing for a run that has ended, and ends one that has not, so the join
        // returns.
        cancel_.cancel();
        runner.join();
        ASSERT_TRUE(outcome) << c.name;
        if (c.expect == Expect::Completes) {
            ASSERT_TRUE(*outcome) << c.name << ": " << format_download_error(outcome->error());
            EXPECT_EQ(file_text((*outcome)->final_path), DrippingServer::kBody) << c.name;
            continue;
        }
        ASSERT_FALSE(*outcome) << c.name;
        EXPECT_EQ(format_download_error(outcome->error()),
                  "network error: operation timed out: no response in time")
            << c.name;
        // Each timed-out attempt opened a new connection.
        EXPECT_EQ(endless.connections(), config.max_attempts) << c.name;
    }
}

TEST(DriverOverCaddy, DownloadsOverHttp3WhenAdvertised) {
    test::Sandbox box;
    fs::create_directories(box / "www");
    fs::create_directories(box / "dl");
    const std::string content = LoopbackServer::body(3, 0, 20 * 1024 * 1024);
    std::ofstream(box / "www" / "big.bin", std::ios::binary) << content;
    // A local TLS server over the www folder that advertises HTTP/3; its root certificate is added
    // so the engine trusts it.
    auto caddy = test::CaddyServer::start(box / "www");
    ASSERT_TRUE(caddy.has_value()) << caddy.error();
    auto engine = make_engine(EngineConfig{}, {.extra_ca_file = (*caddy)->root_ca()});
    ASSERT_NE(engine->h3_client, nullptr);

    auto sink = std::make_shared<RecordingSink>();
    auto progress = std::make_shared<TransferProgress>();
    auto outcome =
        run_download(engine, DownloadJob{.url = (*caddy)->url("/big.bin"), .dest_dir = box / "dl"},
                     sink, progress, runtime::CancellationToken{});
    ASSERT_TRUE(outcome) << format_download_error(outcome.error());
    EXPECT_TRUE(progress->http3.load());
    EXPECT_EQ(outcome->sha256, sha256_of(content));
    // The file is named after the URL's last path segment.
    EXPECT_EQ(outcome->final_path, box / "dl" / "big.bin");
}

}  // namespace
}  // namespace quillo::engine
