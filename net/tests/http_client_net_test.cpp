/*
 * Checks HttpClient end to end against servers on the loopback interface: status, headers and body
 * bytes, redirects and the rule that vets them, connection reuse, socket low-water marks,
 * cancellation, the three timeouts, proxies and TLS. LoopbackServer serves seeded bodies that
 * LoopbackServer::body recomputes for comparison, and it injects faults such as dropped or stalled
 * connections. RawSocket gives a port that either never answers or refuses. Timeouts run on a
 * FakeClock wherever the test would otherwise wait for real time. The CaddyNet fixture serves a
 * file over TLS, so the same reads can run over HTTP/2 and HTTP/3.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "net/http_client.h"
#include "test/support/caddy_server.h"
#include "test/support/loopback_server.h"
#include "test/support/sandbox.h"

namespace quillo::net {
namespace {

using test::Fault;
using test::LoopbackServer;
using test::Resource;

// Parses a URL literal; a parse failure is reported as a test failure, with the offending text.
Url url_of(const std::string& text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

// Creates a client with the given options and reports the creation error's message when creation
// fails.
std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::create(std::move(options));
    EXPECT_TRUE(client.has_value()) << client.error().message;
    return *client;
}

HttpRequest get(const std::string& url, HttpHeaders headers = {}) {
    // The header callback copies the fixed headers into its closure, so every hop of a redirect
    // chain gets the same list. response_timeout stays unset, so the client's default applies.
    return HttpRequest{url_of(url), [headers](const Url&) { return headers; }, std::nullopt};
}

// Reads the body to its end; the error text when it fails.
std::expected<std::string, std::string> read_body(HttpResponse& response) {
    std::string body;
    // An empty chunk is the only end-of-body signal, so the loop stops there. A default stop token
    // can never fire, so none of these reads is cancelled.
    while (true) {
        auto chunk = response.next_chunk({});
        if (!chunk) {
            return std::unexpected(chunk.error().message);
        }
        if (chunk->empty()) {
            return body;
        }
        body += *chunk;
    }
}

// The low-water marks of this process's sockets connected to the loopback port (the client's
// side of its connections to a server of the test).
std::vector<int> client_marks(std::uint16_t port) {
    // Descriptors that are not sockets, the iterator's own among them, fail getpeername and are
    // skipped. Matching the peer port keeps only the client's ends, because the server's accepted
    // sockets have the client's ephemeral port as their peer.
    std::vector<int> marks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != port) {
            continue;
        }
        int mark = 0;
        socklen_t size = sizeof mark;
        if (::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, &size) == 0) {
            marks.push_back(mark);
        }
    }
    return marks;
}

// A TCP socket on a free loopback port that never answers: listening (connections complete)
// or only bound (connections are refused).
class RawSocket {
  public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back. The
    // kernel completes handshakes on a listening socket without any accept, so a client connects
    // and then waits forever; a socket that is only bound refuses every connection.
    explicit RawSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        if (listening) {
            EXPECT_EQ(listen(fd_, 8), 0);
        }
        EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
    }
    ~RawSocket() { close(fd_); }
    // Plain HTTP to the loopback address on the picked port, with a root path.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    int fd_;
    int port_ = 0;
};

TEST(HttpClientNet, ResponseCarriesStatusOrderedHeadersLengthAndBody) {
    LoopbackServer server;
    // 300,000 bytes from seed 7, with X-Note sent twice so the test can see that repeats are kept
    // in their order.
    Resource file{.size = 300'000, .seed = 7};
    file.headers = {{"X-Note", "first"}, {"X-Note", "second"}};
    server.serve("/f.bin", file);
    auto client = make_client();

    auto response = client->send(get(server.url("/f.bin")), {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->content_length(), 300'000u);
    // The lower-case lookups show that header names match without regard to case.
    EXPECT_EQ(response->header("etag"), "\"v1\"");
    auto notes = response->header_values("x-note");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "first");
    EXPECT_EQ(notes[1], "second");
    EXPECT_EQ(response->url().str(), server.url("/f.bin"));
    // The loopback server speaks plain HTTP, so the answer comes over HTTP/1.x.
    EXPECT_EQ(response->http_version(), 1);
    auto body = read_body(*response);
    ASSERT_TRUE(body.has_value()) << body.error();
    // EXPECT_TRUE on the comparison prints no body on failure, whereas EXPECT_EQ would print both
    // strings.
    EXPECT_TRUE(*body == LoopbackServer::body(7, 0, 300'000));
}

// A fast body comes in bounded chunks, each received into the spare buffer handed in with
// the call before, and arrives whole.
TEST(HttpClientNet, FastBodyComesInBoundedChunksIntoTheSpareBuffers) {
    // 24 MiB at the default 128 KiB receive buffer gives at least 192 chunks, so the exchange of
    // buffers is exercised many times.
    constexpr std::size_t kSize = 24 * 1024 * 1024;
    LoopbackServer server;
    server.serve("/big.bin", {.size = kSize, .seed = 11});
    auto client = make_client();
    auto response = client->send(get(server.url("/big.bin")), {});
    ASSERT_TRUE(response.has_value()) << response.error().message;

    std::string body;
    // Every buffer holds a whole chunk, so none has to grow and move.
    auto make_spare = [] {
        std::string spare;
        spare.reserve(4 * 1024 * 1024);
        return spare;
    };
    std::string spare = make_spare();
    const char* receiving = nullptr;  // the spare handed in with the call before
    std::size_t largest = 0;
    std::size_t moved = 0;
    while (true) {
        // The pointer is taken before the move. The bytes after this call's chunk are received
        // into this buffer, so the next chunk should start at this address.
        const char* handed = spare.data();
        auto chunk = response->next_chunk({}, std::move(spare));
        ASSERT_TRUE(chunk.has_value()) << chunk.error().message;
        if (chunk->empty()) {
            break;
        }
        // The first chunk is skipped because no spare was handed in before it. Each later chunk
        // counts as moved if it does not start where the buffer handed in with the previous call
        // did. Example: call 1 hands in buffer A, so receiving becomes A; the chunk that call 2
        // returns must have data() equal to A.
        moved += receiving != nullptr && chunk->data() != receiving ? 1 : 0;
        receiving = handed;
        largest = std::max(largest, chunk->size());
        body += *chunk;
        // A chunk's buffer is reused only while it still holds the 4 MiB reserve, so every spare
        // can take a whole 128 KiB chunk without reallocating.
        spare = chunk->capacity() >= 4 * 1024 * 1024 ? std::move(*chunk) : make_spare();
    }
    // Chunks never grow past receive_buffer, which here is the default of 128 KiB.
    EXPECT_LE(largest, HttpClientOptions{}.receive_buffer);
    EXPECT_EQ(moved, 0u);
    EXPECT_TRUE(body == LoopbackServer::body(11, 0, kSize));
}

TEST(HttpClientNet, SendsTheGivenHeadersAndReadsARange) {
    LoopbackServer server;
    server.serve("/f.bin", {.size = 10'000, .seed = 3});
    auto client = make_client();

    auto response = client->send(
        get(server.url("/f.bin"), {{"Range", "bytes=100-199"}, {"User-Agent", "Tester/1"}}), {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // Asking for bytes=100-199 of a 10,000-byte file gives 206, a Content-Range that names the
    // total, and a length of 100 (199 - 100 + 1).
    EXPECT_EQ(response->status(), 206);
    EXPECT_EQ(response->header("Content-Range"), "bytes 100-199/10000");
    EXPECT_EQ(response->content_length(), 100u);
    EXPECT_EQ(read_body(*response).value_or(""), LoopbackServer::body(3, 100, 100));
    // The server's log shows that the caller's headers reached the wire unchanged, in a single
    // request.
    auto logged = server.requests_for("/f.bin");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].header("User-Agent"), "Tester/1");
    // Decompression stays off: the caller asks for identity and refuses anything else.
    EXPECT_EQ(logged[0].header("Accept-Encoding"), std::nullopt);
}

TEST(HttpClientNet, ChunkedBodyWithoutLength) {
    LoopbackServer server;
    // Without a known length the body is sent chunked, so content_length stays empty while the
    // body still arrives whole.
    server.serve("/c", {.size = 200'000, .seed = 5, .known_length = false});
    auto client = make_client();
    auto response = client->send(get(server.url("/c")), {});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->content_length(), std::nullopt);
    EXPECT_TRUE(read_body(*response).value_or("") == LoopbackServer::body(5, 0, 200'000));
}

TEST(HttpClientNet, FollowsRedirectsAskingTheRuleAndRebuildingHeadersPerHop) {
    LoopbackServer first;
    LoopbackServer second;
    second.serve("/final.bin", {.size = 1000, .seed = 1});
    // The chain runs from /start on the first server, to /middle there by a relative 301, to the
    // second server's file by an absolute 307. That makes two redirects, so the rule is called
    // twice.
    first.serve_redirect("/start", "/middle", 301);
    first.serve_redirect("/middle", second.url("/final.bin"), 307);

    std::mutex mutex;
    std::vector<std::string> rule_calls;
    HttpClientOptions options;
    options.redirect_rule = [&](const Url& target,
                                std::span<const Url> chain) -> std::optional<std::string> {
        std::lock_guard lock(mutex);
        // The chain passed in ends with the URL that answered with the redirect: [start] for
        // /middle (size 1), then [start, middle] for the final file (size 2).
        rule_calls.push_back(target.str() + " after " + std::to_string(chain.size()));
        return std::nullopt;
    };
    auto client = make_client(options);
    HttpRequest request{url_of(first.url("/start")),
                        [](const Url& url) {
                            // Each hop's headers carry that hop's own origin, so a header built
                            // for the first server would show up wrongly at the second.
                            return HttpHeaders{{"X-Origin", url.origin()}};
                        },
                        std::nullopt};

    auto response = client->send(request, {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->url().str(), second.url("/final.bin"));
    EXPECT_EQ(rule_calls, (std::vector<std::string>{first.url("/middle") + " after 1",
                                                    second.url("/final.bin") + " after 2"}));
    // Every hop got the headers built for its own URL.
    for (const auto& r : first.requests()) {
        EXPECT_EQ(r.header("X-Origin"), first.origin()) << r.path;
    }
    ASSERT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(second.requests()[0].header("X-Origin"), second.origin());
}

TEST(HttpClientNet, RefusedRedirectIsARedirectErrorWithTheReasonAsCause) {
    LoopbackServer server;
    server.serve_redirect("/r", "/elsewhere");
    HttpClientOptions options;
    // The rule refuses every redirect with a fixed reason, which must come back as the error's
    // only cause.
    options.redirect_rule = [](const Url&, std::span<const Url>) {
        return std::optional<std::string>("not today");
    };
    auto refusing = make_client(options);
    auto refused = refusing->send(get(server.url("/r")), {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Redirect);
    EXPECT_EQ(refused.error().causes, std::vector<std::string>{"not today"});
    // A refused redirect means its target is never requested.
    EXPECT_EQ(server.requests_for("/elsewhere").size(), 0u);

    // Without a rule the redirect itself is the answer.
    auto plain = make_client()->send(get(server.url("/r")), {});
    // A fresh client without a rule returns the 302 itself, with its relative Location header
    // untouched.
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->status(), 302);
    EXPECT_EQ(plain->header("Location"), "/elsewhere");
}

TEST(HttpClientNet, SequentialRequestsToOneOriginReuseTheConnection) {
    LoopbackServer server;
    server.serve("/a", {.size = 5000, .seed = 1});
    auto client = make_client();
    // Each body is read to its end before the next send. A response dropped earlier would abort
    // its transfer instead of handing its connection back.
    for (int i = 0; i < 3; ++i) {
        auto response = client->send(get(server.url("/a")), {});
        ASSERT_TRUE(response.has_value());
        ASSERT_TRUE(read_body(*response).has_value());
    }
    // One connection for three requests shows that the multi handle went back to the pool with its
    // open connection and was picked up again.
    EXPECT_EQ(server.connection_count(), 1u);
}

// A paced body of known length is gathered (the socket's low-water mark follows its rate):
// its end still arrives, and the connection serves the next, small answer at once rather
// than holding it back under the mark until the read timeout.
TEST(HttpClientNet, AGatheredBodyLeavesItsConnectionReadyForTheNextRequest) {
    LoopbackServer server;
    constexpr std::size_t kSize = 1024 * 1024;
    // 1 MiB at 2 MiB/s takes about half a second: a paced body, which the client gathers with a
    // low-water mark that follows its rate.
    server.serve("/paced", {.size = kSize, .seed = 12, .rate_limit = 2 * 1024 * 1024});
    server.serve("/small", {.size = 100, .seed = 13});
    HttpClientOptions options;
    // If a mark were left above 100 bytes, the small answer would sit unread until this 3 s read
    // timeout, so the test fails in seconds rather than after the 60 s default.
    options.read_timeout = std::chrono::seconds(3);
    auto client = make_client(std::move(options));
    {
        auto paced = client->send(get(server.url("/paced")), {});
        ASSERT_TRUE(paced.has_value()) << paced.error().message;
        auto body = read_body(*paced);
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_TRUE(*body == LoopbackServer::body(12, 0, kSize));
    }
    // The idle connection, kept for the next request, is back to libcurl's own reading.
    const std::vector<int> marks = client_marks(server.port());
    // Exactly one client socket to the port, at the Linux default mark of 1.
    EXPECT_EQ(marks, std::vector<int>{1});
    // Two small requests on that connection must each complete, and the connection count of one
    // confirms that neither opened a new connection.
    for (int i = 0; i < 2; ++i) {
        auto small = client->send(get(server.url("/small")), {});
        ASSERT_TRUE(small.has_value()) << small.error().message;
        auto text = read_body(*small);
        ASSERT_TRUE(text.has_value()) << text.error();
        EXPECT_EQ(*text, LoopbackServer::body(13, 0, 100));
    }
    EXPECT_EQ(server.connection_count(), 1u);
}

// A gathered body whose server closes the connection at its end: libcurl closes the socket, and
// its number goes to the next socket made. Dropping the answer must leave that socket's
// low-water mark alone.
TEST(HttpClientNet, AGatheredBodyOnAClosedConnectionLeavesItsOldNumberAlone) {
    LoopbackServer server;
    constexpr std::size_t kSize = 1024 * 1024;
    // Connection: close makes the server end the connection after the body, so libcurl closes the
    // socket and its descriptor number becomes free.
    server.serve("/paced", {.size = kSize,
                            .seed = 14,
                            .rate_limit = 2 * 1024 * 1024,
                            .headers = {{"Connection", "close"}}});
    auto client = make_client();
    auto paced = client->send(get(server.url("/paced")), {});
    ASSERT_TRUE(paced.has_value()) << paced.error().message;
    // The response is held in an optional so it can be dropped later, after the closed socket's
    // number has been taken again.
    std::optional<HttpResponse> response(std::move(*paced));
    auto body = read_body(*response);
    ASSERT_TRUE(body.has_value()) << body.error();
    ASSERT_TRUE(*body == LoopbackServer::body(14, 0, kSize));

    // The lowest free numbers, the closed connection's among them, each on a socket of its own.
    constexpr int kMark = 4321;
    std::vector<int> sockets;
    // POSIX hands out the lowest free descriptor, so 32 new sockets take the lowest free numbers,
    // the closed connection's among them. Each socket gets kMark, so any change made while the
    // response is dropped will show.
    for (int i = 0; i < 32; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
        ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &kMark, sizeof kMark), 0);
    }
    // Dropping the response is the step under test: it must not touch the low-water mark of a
    // descriptor number it no longer holds.
    response.reset();
    for (const int fd : sockets) {
        int mark = 0;
        socklen_t size = sizeof mark;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, &size), 0);
        EXPECT_EQ(mark, kMark) << "socket " << fd;
        ::close(fd);
    }
}

TEST(HttpClientNet, DroppedConnectionGivesTheBytesSentThenAnError) {
    LoopbackServer server;
    server.serve("/f", {.size = 100'000, .seed = 2});
    // The server ends the connection after 30,000 of the 100,000 bytes.
    server.push_fault("/f", Fault::drop_after(30'000));
    auto client = make_client();
    auto response = client->send(get(server.url("/f")), {});
    ASSERT_TRUE(response.has_value());
    std::string received;
    std::optional<HttpError> error;
    // The loop tells an error apart from a clean end, which is an empty chunk. It must stop on the
    // error, having received exactly the first 30,000 bytes.
    while (true) {
        auto chunk = response->next_chunk({});
        if (!chunk) {
            error = chunk.error();
            break;
        }
        if (chunk->empty()) {
            break;
        }
        received += *chunk;
    }
    ASSERT_TRUE(error.has_value()) << "a truncated body must not end like a complete one";
    EXPECT_EQ(error->kind, HttpError::Kind::Transport);
    EXPECT_TRUE(received == LoopbackServer::body(2, 0, 30'000));
    // The response is unusable afterwards.
    EXPECT_FALSE(response->next_chunk({}).has_value());
}

TEST(HttpClientNet, CancelDuringAStalledBodyReturnsPromptly) {
    LoopbackServer server;
    server.serve("/stall", {.size = 1'000'000, .seed = 4});
    // The server sends 10,000 bytes and then holds the connection open without sending more.
    server.push_fault("/stall", Fault::stall_after(10'000));
    auto client = make_client();
    std::stop_source stop;
    auto response = client->send(get(server.url("/stall")), stop.get_token());
    ASSERT_TRUE(response.has_value());

    // The moment of the stop is kept as a count of steady-clock ticks in an atomic, which the main
    // thread reads after the join.
    std::atomic<std::chrono::steady_clock::time_point::rep> stopped_at{0};
    std::jthread canceller([&] {
        // Stopping only once the server reports the stall makes sure the wait inside next_chunk is
        // what gets cancelled, not some earlier read.
        ASSERT_TRUE(test::wait_for([&] { return server.stalled_count() == 1; }));
        stopped_at = std::chrono::steady_clock::now().time_since_epoch().count();
        stop.request_stop();
    });
    std::expected<std::string, HttpError> chunk;
    // Chunks from before the stall come through. The loop runs until a read fails or the body
    // ends, and it must end on a Canceled error.
    do {
        chunk = response->next_chunk(stop.get_token());
    } while (chunk && !chunk->empty());
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().kind, HttpError::Kind::Canceled);
    // With the wake-up this takes well under a millisecond; without it libcurl's own timers end
    // the wait after about 200 ms. The bound leaves room for a busy machine.
    auto waited = returned - std::chrono::steady_clock::time_point(
                                 std::chrono::steady_clock::duration(stopped_at.load()));
    EXPECT_LT(waited, std::chrono::milliseconds(100));
    server.release_stalls();
}

TEST(HttpClientNet, CancelledBeforeSendingSendsNothing) {
    LoopbackServer server;
    server.serve("/a", {.size = 10});
    std::stop_source stop;
    // The token is stopped before send, so send must return Canceled and the server must log no
    // request at all.
    stop.request_stop();
    auto response = make_client()->send(get(server.url("/a")), stop.get_token());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::Canceled);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientNet, ReadTimeoutIsMeasuredOnTheClientsClock) {
    LoopbackServer server;
    server.serve("/stall", {.size = 1000, .seed = 4});
    // The server stalls before any body byte, so only the timeout can end the read.
    server.push_fault("/stall", Fault::stall_after(0));
    base::FakeClock clock;
    HttpClientOptions options;
    options.clock = &clock;
    options.read_timeout = std::chrono::seconds(30);
    auto client = make_client(options);
    auto response = client->send(get(server.url("/stall")), {});
    ASSERT_TRUE(response.has_value());
    // 31 s on the fake clock exceeds the 30 s read timeout, so next_chunk fails without the test
    // waiting 30 real seconds.
    clock.advance(std::chrono::seconds(31));
    auto chunk = response->next_chunk({});
    ASSERT_FALSE(chunk.has_value());
    EXPECT_EQ(chunk.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(chunk.error().message, "operation timed out");
    server.release_stalls();
}

TEST(HttpClientNet, ResponseTimeoutCoversAServerThatNeverAnswers) {
    // A listening socket that is never accepted: connections complete, answers never come.
    RawSocket silent(true);
    std::string url = silent.url();

    base::FakeClock clock;
    HttpClientOptions options;
    options.clock = &clock;
    auto client = make_client(options);
    HttpRequest request = get(url);
    // This sets a 5 s response timeout on the fake clock. The client's 60 s read timeout runs on
    // the same clock and is far off, so this limit is reached first.
    request.response_timeout = std::chrono::seconds(5);
    std::atomic<bool> done{false};
    std::optional<std::expected<HttpResponse, HttpError>> result;
    // send blocks, so it runs on its own thread while this thread moves the clock. result is read
    // only after the join.
    std::jthread sender([&] {
        result.emplace(client->send(request, {}));
        done = true;
    });
    // Step the clock until the client gives up; its polls notice each step.
    EXPECT_TRUE(test::wait_for([&] {
        // Each poll of wait_for advances the clock by 1 s, so after about five polls the 5 s limit
        // has passed and send returns.
        clock.advance(std::chrono::seconds(1));
        return done.load();
    }));
    sender.join();
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().message, "operation timed out");
}

// A body whose bytes trickle in never trips the read timeout; the request's total limit ends
// it all the same.
TEST(HttpClientNet, TotalTimeoutEndsABodyThatTricklesIn) {
    LoopbackServer server;
    // 1,000 bytes at 20 bytes/s would take about 50 s. Bytes keep arriving, so the read timeout
    // never trips, and the 1 s total limit has to end the body.
    server.serve("/drip", {.size = 1000, .seed = 5, .rate_limit = 20});
    auto client = make_client();
    HttpRequest request = get(server.url("/drip"));
    request.total_timeout = std::chrono::seconds(1);
    const auto began = std::chrono::steady_clock::now();
    auto response = client->send(request, {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    auto body = read_body(*response);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(), "operation timed out");
    // The 10 s bound on the real clock shows that the body ended well before its natural 50 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
}

TEST(HttpClientNet, DroppingAResponseAbortsItsTransfer) {
    LoopbackServer server;
    // 50,000,000 bytes at 2,000,000 bytes/s would take about 25 s, so the transfer is still
    // running when the response is dropped.
    server.serve("/slow", {.size = 50'000'000, .seed = 9, .rate_limit = 2'000'000});
    auto client = make_client();
    {
        auto response = client->send(get(server.url("/slow")), {});
        ASSERT_TRUE(response.has_value());
        // Reading one chunk shows that the body had started before the drop at the end of the
        // block.
        ASSERT_TRUE(response->next_chunk({}).has_value());
    }
    // The server sees the abort some time after the drop, so the test waits for it.
    EXPECT_TRUE(test::wait_for([&] { return server.aborted_count() == 1; }));
}

TEST(HttpClientNet, ConnectionRefusedIsATransportErrorWithCurlsDetail) {
    // A socket that is bound but not listening refuses connections, which gives libcurl's
    // couldn't-connect error.
    RawSocket bound_only(false);
    auto response = make_client()->send(get(bound_only.url()), {});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpError::Kind::Transport);
    // The wording is libcurl's own and changes between its releases.
    EXPECT_EQ(response.error().message, curl_easy_strerror(CURLE_COULDNT_CONNECT));
    // The single cause carries libcurl's detail line, which names the address it tried.
    ASSERT_EQ(response.error().causes.size(), 1u);
    EXPECT_NE(response.error().causes[0].find("Failed to connect to 127.0.0.1"), std::string::npos)
        << response.error().causes[0];
}

TEST(HttpClientNet, ProxyComesFromTheEnvironment) {
    LoopbackServer proxy;
    // Each test runs in a process of its own, so changing the environment stays here.
    setenv("http_proxy", proxy.origin().c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    // The .invalid domain is reserved and never resolves, so only the proxy can have answered.
    auto response = make_client()->send(get("http://files.example.invalid/f"), {});
    unsetenv("http_proxy");
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), 404);  // the proxy has no such file; it was asked, though
    ASSERT_EQ(proxy.requests().size(), 1u);
    // The Host header shows that the proxy was asked for the target host, not for itself.
    EXPECT_EQ(proxy.requests()[0].header("Host"), "files.example.invalid");
}

TEST(HttpClientNet, MissingExtraCaFileIsReportedAtCreation) {
    HttpClientOptions options;
    // A path that cannot exist makes create fail, rather than the first request.
    options.extra_ca_file = "/nonexistent/ca.pem";
    EXPECT_FALSE(HttpClient::create(options).has_value());
}

// --- HTTP/2 and HTTP/3 through caddy -------------------------------------------------------

class CaddyNet : public ::testing::Test {
  protected:
    void SetUp() override {
        // Writes a 3,000,000-byte body from seed 11 into the sandbox's www directory and starts
        // the server on it; content_ keeps the bytes for comparison.
        std::filesystem::create_directories(sandbox_.path() / "www");
        content_ = LoopbackServer::body(11, 0, 3'000'000);
        std::ofstream(sandbox_.path() / "www" / "big.bin", std::ios::binary) << content_;
        auto caddy = test::CaddyServer::start(sandbox_.path() / "www");
        ASSERT_TRUE(caddy.has_value()) << caddy.error();
        caddy_ = std::move(*caddy);
    }

    HttpClientOptions trusting(HttpVersion version) const {
        HttpClientOptions options;
        options.version = version;
        // The server's root CA is trusted in addition to the system's CAs, so its certificate
        // verifies.
        options.extra_ca_file = caddy_->root_ca();
        return options;
    }

    test::Sandbox sandbox_;
    std::string content_;
    std::unique_ptr<test::CaddyServer> caddy_;
};

TEST_F(CaddyNet, BodyOverHttp2AndHttp3IsByteIdentical) {
    for (HttpVersion version : {HttpVersion::Negotiated, HttpVersion::Http3Only}) {
        // With this server, Negotiated reaches HTTP/2 over TLS, while Http3Only goes straight to
        // HTTP/3.
        int expected_version = version == HttpVersion::Negotiated ? 2 : 3;
        // Each version gets a fresh client, so no pooled connection carries over from the other
        // version.
        auto client = make_client(trusting(version));
        auto response = client->send(get(caddy_->url("/big.bin")), {});
        ASSERT_TRUE(response.has_value())
            << response.error().message << ": "
            << (response.error().causes.empty() ? "" : response.error().causes[0]);
        EXPECT_EQ(response->status(), 200);
        EXPECT_EQ(response->http_version(), expected_version);
        EXPECT_EQ(response->content_length(), content_.size());
        auto body = read_body(*response);
        ASSERT_TRUE(body.has_value()) << body.error();
        EXPECT_TRUE(*body == content_) << "over HTTP/" << expected_version;
    }
}

TEST_F(CaddyNet, RangeOverHttp3) {
    auto client = make_client(trusting(HttpVersion::Http3Only));
    // bytes=1000-1999 asks for 1,000 bytes from offset 1,000, which are matched against
    // substr(1000, 1000).
    auto response = client->send(get(caddy_->url("/big.bin"), {{"Range", "bytes=1000-1999"}}), {});
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status(), 206);
    EXPECT_EQ(response->http_version(), 3);
    EXPECT_EQ(read_body(*response).value_or(""), content_.substr(1000, 1000));
}

TEST_F(CaddyNet, AdvertisesHttp3AndIsNotTrustedWithoutItsCa) {
    // Asking for a single byte (bytes=0-0) is enough to read the Alt-Svc header.
    auto trusted = make_client(trusting(HttpVersion::Negotiated))
                       ->send(get(caddy_->url("/big.bin"), {{"Range", "bytes=0-0"}}), {});
    ASSERT_TRUE(trusted.has_value());
    auto alt_svc = trusted->header("Alt-Svc");
    ASSERT_TRUE(alt_svc.has_value());
    // An h3= entry shows that the server offers HTTP/3.
    EXPECT_NE(alt_svc->find("h3="), std::string_view::npos);

    // A client without the extra CA file cannot verify the server's certificate, so send fails
    // with a transport error.
    auto untrusted = make_client()->send(get(caddy_->url("/big.bin")), {});
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind, HttpError::Kind::Transport);
}

}  // namespace
}  // namespace quillo::net
