// Kills the download program with SIGKILL at chosen points and starts it again on the same
// store and folder: the download must go on from the durable offsets the store holds, lose at
// most a checkpoint interval of bytes per connection, and end with the server's exact bytes;
// when the server's file changed in between, it must start over instead of splicing; killed
// during the finish, it must end with the one finished file, never a second copy.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/finish.h"
#include "platform/process.h"
#include "store/store.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

extern char** environ;

namespace quillo::engine {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSize = 64 * kMiB;
constexpr std::uint64_t kWorkers = 4;
// Per connection, so that the whole file takes about 8 s.
constexpr std::uint64_t kRate = 2 * kMiB;
// The engine's checkpoint interval: the most a connection may fetch again is what it received
// in one interval (and the checkpoint byte limit bounds it further).
constexpr std::uint64_t kCheckpointSeconds = 2;
// No run of this test should come near it; it only keeps a broken build from hanging.
constexpr auto kBudget = std::chrono::seconds(40);

const fs::path program = fs::path(QUILLO_BUILD_DIR) / "bench" / "quillo-bench-fetch";

// The program as a child with its stdout on a pipe, read line by line with a deadline.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv = platform::exec_vector(args);
        const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        read_fd_ = fds[0];
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << argv[0];
            pid_ = -1;
        }
    }
    ~Child() {
        if (pid_ > 0) {
            kill_now();
        }
        if (read_fd_ >= 0) {
            ::close(read_fd_);
        }
    }

    // The next line, or nothing at the end of output or when the deadline passed.
    std::optional<std::string> next_line(SteadyClock::time_point deadline) {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            if (left.count() <= 0) {
                return std::nullopt;
            }
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void kill_now() {
        ::kill(pid_, SIGKILL);
        wait();
    }

    // The exit status, or -1 when it did not exit normally.
    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::string buffer_;
};

std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

std::uint64_t number(const std::string& text) {
    std::uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

std::uint64_t durable(const std::vector<store::Segment>& segments) {
    std::uint64_t sum = 0;
    for (const store::Segment& s : segments) {
        sum += s.durable_offset - s.start;
    }
    return sum;
}

// Range starts of GET requests (the probe's "bytes=0-0" left out).
std::vector<std::uint64_t> range_starts(const std::vector<test::RequestRecord>& requests) {
    std::vector<std::uint64_t> starts;
    for (const test::RequestRecord& r : requests) {
        auto range = r.header("Range");
        if (!range || *range == "bytes=0-0" || !range->starts_with("bytes=")) {
            continue;
        }
        starts.push_back(number(range->substr(6, range->find('-') - 6)));
    }
    return starts;
}

class KillResume : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(program)) << program;
        fs::create_directories(folder());
        server_.serve("/big.bin",
                      {.size = kSize, .seed = 1, .etag = "\"v1\"", .rate_limit = kRate});
    }

    fs::path folder() const { return box_ / "downloads"; }
    fs::path store_path() const { return box_ / "quillo.db"; }

    Child start() {
        return Child({program.string(), server_.url("/big.bin"), folder().string(), "--store",
                      store_path().string(), "--workers", std::to_string(kWorkers), "--fixed"});
    }

    // The saved plan's segments as the store holds them now.
    std::vector<store::Segment> stored_segments() {
        auto db = store::open_store(store_path());
        EXPECT_TRUE(db);
        if (!db) {
            return {};
        }
        auto rows = (*db)->list_download_rows();
        EXPECT_TRUE(rows && rows->size() == 1);
        if (!rows || rows->empty()) {
            return {};
        }
        auto plan = (*db)->load_saved_plan(rows->front().id);
        EXPECT_TRUE(plan && *plan);
        return plan && *plan ? (*plan)->segments : std::vector<store::Segment>{};
    }

    // Runs the child until `stop` says so for one of its lines; kills it at once then and
    // returns the bytes it had received by the last progress line.
    template <class Stop>
    std::uint64_t run_and_kill(Stop stop) {
        Child child = start();
        const auto deadline = SteadyClock::now() + kBudget;
        std::uint64_t received = 0;
        while (auto line = child.next_line(deadline)) {
            const auto w = words(*line);
            if (!w.empty() && w[0] == "progress" && w.size() >= 2) {
                received = number(w[1]);
            }
            if (stop(w, received)) {
                child.kill_now();
                return received;
            }
            EXPECT_TRUE(w.empty() || w[0] != "done") << "finished before it could be killed";
        }
        ADD_FAILURE() << "the program ended or hung before the kill point";
        return received;
    }

    // Runs the child to its end; returns its lines.
    std::vector<std::string> run_to_end() {
        Child child = start();
        const auto deadline = SteadyClock::now() + kBudget;
        std::vector<std::string> lines;
        while (auto line = child.next_line(deadline)) {
            lines.push_back(*line);
        }
        EXPECT_EQ(child.wait(), 0);
        return lines;
    }

    std::string source_sha256(std::uint32_t seed) {
        std::ofstream out(box_ / "source.bin", std::ios::binary);
        for (std::uint64_t at = 0; at < kSize; at += 8 * kMiB) {
            out << test::LoopbackServer::body(seed, at, 8 * kMiB);
        }
        out.close();
        auto digest = hash_file(box_ / "source.bin");
        EXPECT_TRUE(digest);
        return digest ? digest->sha256 : "";
    }

    // The final file of `lines`' done line, with its digest checked against the source.
    void expect_done(const std::vector<std::string>& lines, std::uint32_t seed) {
        ASSERT_FALSE(lines.empty());
        const auto done = words(lines.back());
        ASSERT_EQ(done.size(), 4u) << lines.back();
        ASSERT_EQ(done[0], "done");
        EXPECT_EQ(fs::path(done[1]), folder() / "big.bin");
        auto digest = hash_file(done[1]);
        ASSERT_TRUE(digest);
        EXPECT_EQ(digest->bytes, kSize);
        EXPECT_EQ(digest->sha256, source_sha256(seed));
        EXPECT_EQ(done[2], digest->sha256);
    }

    // What the killed run fetched and the store does not hold: it will be fetched again.
    void expect_little_lost(std::uint64_t received_at_kill,
                            const std::vector<store::Segment>& segments) {
        const std::uint64_t kept = durable(segments);
        EXPECT_LE(kept, received_at_kill);
        const std::uint64_t lost = received_at_kill - kept;
        EXPECT_LE(lost, kWorkers * kRate * kCheckpointSeconds)
            << "received " << received_at_kill << ", durable " << kept;
    }

    // Every request after a restart continues a segment at its stored durable offset, or
    // takes over a part split off later; none starts below what was durable.
    void expect_resumed_at(const std::vector<store::Segment>& segments, std::size_t first) {
        auto requests = server_.requests_for("/big.bin");
        const std::vector<test::RequestRecord> after(requests.begin() + first, requests.end());
        const auto starts = range_starts(after);
        for (const store::Segment& s : segments) {
            if (s.durable_offset == s.end_exclusive) {
                continue;
            }
            EXPECT_NE(std::find(starts.begin(), starts.end(), s.durable_offset), starts.end())
                << "no request resumes the segment at " << s.durable_offset;
        }
        for (std::uint64_t start : starts) {
            for (const store::Segment& s : segments) {
                EXPECT_FALSE(start >= s.start && start < s.durable_offset)
                    << "bytes at " << start << " were durable and are fetched again";
            }
        }
    }

    test::Sandbox box_;
    test::LoopbackServer server_;
};

TEST_F(KillResume, ResumesFromDurableOffsetsAfterEachKill) {
    // Mid-body, wherever the checkpoints happen to be.
    const std::uint64_t at_first_kill =
        run_and_kill([](const auto&, std::uint64_t received) { return received >= 16 * kMiB; });
    const auto after_first = stored_segments();
    ASSERT_EQ(after_first.size(), kWorkers);
    EXPECT_GT(durable(after_first), 0u);
    expect_little_lost(at_first_kill, after_first);

    // Right after a checkpoint, once another 16 MiB are durable.
    std::size_t first_request = server_.requests_for("/big.bin").size();
    const std::uint64_t goal = durable(after_first) + 16 * kMiB;
    const std::uint64_t at_second_kill = run_and_kill([&](const auto& w, std::uint64_t) {
        return w.size() >= 2 && w[0] == "checkpoint" && number(w[1]) >= goal;
    });
    expect_resumed_at(after_first, first_request);
    const auto after_second = stored_segments();
    EXPECT_GE(durable(after_second), goal);
    expect_little_lost(std::max(at_second_kill, durable(after_second)), after_second);

    first_request = server_.requests_for("/big.bin").size();
    const auto lines = run_to_end();
    for (const std::string& line : lines) {
        EXPECT_FALSE(line.starts_with("restart")) << line;
    }
    expect_resumed_at(after_second, first_request);
    expect_done(lines, 1);
}

TEST_F(KillResume, ChangedFileStartsOverAndNeverSplices) {
    run_and_kill([](const auto&, std::uint64_t received) { return received >= 16 * kMiB; });
    const auto killed = stored_segments();
    ASSERT_GT(durable(killed), 0u);
    fs::path partial;
    for (const auto& entry : fs::directory_iterator(folder())) {
        partial = entry.path();
    }
    ASSERT_TRUE(partial.string().ends_with(".quillo-part")) << partial;

    // New bytes under a new ETag.
    server_.serve("/big.bin", {.size = kSize, .seed = 2, .etag = "\"v2\"", .rate_limit = kRate});
    const std::size_t first_request = server_.requests_for("/big.bin").size();
    const auto lines = run_to_end();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("restart "); }));
    EXPECT_FALSE(fs::exists(partial));
    // The new plan's ranges start at its own fresh bounds, none at an old durable offset.
    auto requests = server_.requests_for("/big.bin");
    const auto starts = range_starts({requests.begin() + first_request, requests.end()});
    for (const store::Segment& s : killed) {
        if (s.durable_offset > s.start) {
            EXPECT_EQ(std::find(starts.begin(), starts.end(), s.durable_offset), starts.end());
        }
    }
    expect_done(lines, 2);
}

// Each step of the finish, killed right after it: the next run repairs it through the start-up
// recovery and ends with exactly one file, under the plain name, with the server's bytes.
TEST_F(KillResume, AKillDuringTheFinishEndsWithTheOneCorrectFile) {
    constexpr std::uint64_t small = 4 * kMiB;
    server_.serve("/small.bin", {.size = small, .seed = 5, .etag = "\"s1\""});
    for (const std::string point : {"finalizing", "link", "remove", "sync"}) {
        const fs::path folder = box_ / point;
        fs::create_directories(folder);
        const std::vector<std::string> args{program.string(), server_.url("/small.bin"),
                                            folder.string(), "--store",
                                            (box_ / (point + ".db")).string()};
        std::vector<std::string> dying = args;
        dying.insert(dying.end(), {"--die-after", point});
        const auto deadline = SteadyClock::now() + kBudget;
        {
            Child killed(dying);
            while (auto line = killed.next_line(deadline)) {
                EXPECT_FALSE(line->starts_with("done")) << point << ": " << *line;
            }
            EXPECT_EQ(killed.wait(), -1) << point << ": not killed";
        }
        Child again(args);
        std::string last;
        while (auto line = again.next_line(deadline)) {
            last = *line;
        }
        EXPECT_EQ(again.wait(), 0) << point;
        const auto done = words(last);
        ASSERT_EQ(done.size(), 4u) << point << ": " << last;
        EXPECT_EQ(done[0], "done") << point;
        EXPECT_EQ(fs::path(done[1]), folder / "small.bin") << point;
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(names, std::vector<std::string>{"small.bin"}) << point;
        auto digest = hash_file(folder / "small.bin");
        ASSERT_TRUE(digest) << point;
        EXPECT_EQ(digest->bytes, small) << point;
        EXPECT_EQ(done[2], digest->sha256) << point;
        std::ofstream(box_ / "small-source.bin", std::ios::binary)
            << test::LoopbackServer::body(5, 0, small);
        EXPECT_EQ(digest->sha256, hash_file(box_ / "small-source.bin")->sha256) << point;
    }
}

}  // namespace
}  // namespace quillo::engine
