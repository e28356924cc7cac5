/*
 * Checks platform/local_socket: choosing the per-user socket folder, listening on and connecting
 * to Unix stream sockets, carrying bytes both ways, peer credentials, end of stream, and the errno
 * codes for missing, stale, busy and full sockets. It also covers exclusive listeners guarded by a
 * lock file, and waits that end on a stop request or a clock deadline. Small helpers wrap text as
 * bytes, read an exact count, read modes with lstat and make 0700 folders. Socket tests share a
 * fixture whose fresh sandbox gives the path "s". Each test listens, connects and then accepts;
 * connect can complete before accept because the kernel queues the connection.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

namespace fs = std::filesystem;

// Views the characters as bytes without copying, so the span is valid only as long as the text's
// storage.
std::span<const std::byte> text_bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// One read_some may return fewer bytes than asked, so this loops, each time asking only for the
// bytes still missing so nothing past size is consumed. An error is recorded as a test failure. An
// error or a zero-byte read (end of stream) stops the loop, so the result can be shorter than
// size.
std::string read_text(LocalStream& stream, std::size_t size) {
    std::string out;
    std::vector<std::byte> buffer(size);
    while (out.size() < size) {
        auto n = stream.read_some(std::span(buffer).first(size - out.size()), {});
        EXPECT_TRUE(n) << to_string(n.error());
        if (!n || *n == 0) {
            break;
        }
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return out;
}

// lstat returns a link's own mode, not its target's, so a symlink never passes as a directory or
// socket here.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Creates the folder with its parents and sets exactly owner rwx, the 0700 mode that
// user_socket_folder accepts as private.
fs::path private_folder(const test::Sandbox& box, const std::string& name) {
    const fs::path folder = box / name;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    return folder;
}

// A private runtime folder is returned as is, and the temporary root is not even created.
TEST(UserSocketFolder, UsesThePrivateRuntimeFolder) {
    test::Sandbox box;
    const fs::path runtime = private_folder(box, "run");
    auto folder = user_socket_folder(runtime.c_str(), box / "tmp", ::getuid());
    ASSERT_TRUE(folder) << to_string(folder.error());
    EXPECT_EQ(*folder, runtime);
    EXPECT_FALSE(fs::exists(box / "tmp"));
}

// Any runtime folder that is not plainly ours sends the sockets to our folder under the
// temporary root, which is made 0700.
TEST(UserSocketFolder, FallsBackWhenTheRuntimeFolderIsNotPrivate) {
    test::Sandbox box;
    const fs::path open = box / "open";
    fs::create_directories(open);
    fs::permissions(open,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                        fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::replace);
    const fs::path link = box / "link";
    fs::create_directory_symlink(private_folder(box, "target"), link);
    const fs::path temp_root = box / "tmp";
    fs::create_directories(temp_root);
    const std::string relative = "run";

    // The cases are unset, empty, relative, readable by others (0755), a link to a private folder,
    // that link with "/" or "/." appended, and a missing path. Each must fall back to
    // temp_root/quillo-<uid>, created as a real directory with mode 0700.
    const std::vector<std::optional<std::string>> cases = {std::nullopt,
                                                           "",
                                                           relative,
                                                           open.string(),
                                                           link.string(),
                                                           link.string() + "/",
                                                           link.string() + "/.",
                                                           (box / "missing").string()};
    for (const auto& runtime : cases) {
        SCOPED_TRACE(runtime.value_or("(unset)"));
        // A nullopt case passes nullptr, as for an unset variable.
        auto folder =
            user_socket_folder(runtime ? runtime->c_str() : nullptr, temp_root, ::getuid());
        ASSERT_TRUE(folder) << to_string(folder.error());
        EXPECT_EQ(*folder, temp_root / ("quillo-" + std::to_string(::getuid())));
        EXPECT_TRUE(S_ISDIR(mode_of(*folder)));
        EXPECT_EQ(mode_of(*folder) & 0777, 0700u);
    }
}

// Somebody else may have taken the name under the shared temporary root first.
TEST(UserSocketFolder, RefusesAFallbackFolderThatIsNotOurs) {
    test::Sandbox box;
    const fs::path temp_root = box / "tmp";
    fs::create_directories(temp_root);
    const std::string name = "quillo-" + std::to_string(::getuid());

    // Each case prepares the fallback name in a way that must be refused; uid is the user the call
    // asks about.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        uid_t uid;
    };
    const std::vector<Case> cases = {
        {"readable by others",
         [&] {
             fs::create_directory(temp_root / name);
             fs::permissions(temp_root / name, fs::perms::all, fs::perm_options::replace);
         },
         ::getuid()},
        {"a link to a private folder",
         [&] { fs::create_directory_symlink(private_folder(box, "elsewhere"), temp_root / name); },
         ::getuid()},
        {"a file", [&] { box.write_file("tmp/" + name, "x"); }, ::getuid()},
        // Ours and closed to others, but not usable by its owner either.
        {"not writable by its owner",
         [&] {
             fs::create_directory(temp_root / name);
             fs::permissions(temp_root / name, fs::perms::owner_read | fs::perms::owner_exec,
                             fs::perm_options::replace);
         },
         ::getuid()},
        // Owned by the caller of this test, not by the user asked about.
        {"owned by another user", [] {}, ::getuid() + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The root is wiped and made again per case so nothing from the previous case remains.
        fs::remove_all(temp_root);
        fs::create_directories(temp_root);
        c.prepare();
        // In the last case nothing is prepared and uid is getuid()+1. The refusal is still
        // expected because any folder there would belong to the test's user, not to that uid.
        const fs::path folder = temp_root / ("quillo-" + std::to_string(c.uid));
        auto result = user_socket_folder(nullptr, temp_root, c.uid);
        ASSERT_FALSE(result);
        // The whole message is compared, so any change to its wording must be made here too.
        EXPECT_EQ(to_string(result.error()),
                  folder.string() +
                      " is not a private folder of this user (a folder owned by this user with "
                      "mode 0700, not a link); remove it, or set XDG_RUNTIME_DIR to such a folder");
    }
}

class LocalSocket : public ::testing::Test {
  protected:
    // Each test gets a new sandbox, so "s" never exists before a test starts.
    fs::path socket_path() const { return box_ / "s"; }
    test::Sandbox box_;
};

TEST_F(LocalSocket, CarriesBytesBothWaysAndKnowsThePeer) {
    auto listener = LocalListener::listen(socket_path());
    ASSERT_TRUE(listener) << to_string(listener.error());
    EXPECT_TRUE(S_ISSOCK(mode_of(socket_path())));
    // listen is expected to leave the socket file with mode 0600.
    EXPECT_EQ(mode_of(socket_path()) & 0777, 0600u);

    auto client = connect_local(socket_path());
    ASSERT_TRUE(client) << to_string(client.error());
    auto server = listener->accept({});
    ASSERT_TRUE(server) << to_string(server.error());

    // Larger than the socket buffers, so both sides have to wait for the other.
    const std::string big(4 << 20, 'q');
    // 4 << 20 is 4 MiB, so the write and the read must run at the same time on two threads. The
    // explicit join lets the writer's check finish before the reply is sent.
    std::jthread writer([&] { EXPECT_TRUE(client->write_all(text_bytes(big), {})); });
    EXPECT_EQ(read_text(*server, big.size()), big);
    writer.join();
    ASSERT_TRUE(server->write_all(text_bytes("reply"), {}));
    EXPECT_EQ(read_text(*client, 5), "reply");

    // Both ends live in this process, so each must report this process's pid and uid as its peer.
    for (LocalStream* end : {&*client, &*server}) {
        auto peer = end->peer_credentials();
        ASSERT_TRUE(peer) << to_string(peer.error());
        EXPECT_EQ(peer->pid, ::getpid());
        EXPECT_EQ(peer->uid, ::getuid());
    }
}

TEST_F(LocalSocket, APeerThatClosesOrResetsEndsTheStream) {
    auto listener = LocalListener::listen(socket_path());
    ASSERT_TRUE(listener);
    // In the first pass the server closes cleanly; in the second the client has written bytes the
    // server never read. In both, the client's read must return 0, meaning end of stream rather
    // than an error, and a later write must fail with EPIPE.
    for (bool unread_data : {false, true}) {
        SCOPED_TRACE(unread_data ? "reset" : "closed");
        auto client = connect_local(socket_path());
        ASSERT_TRUE(client);
        auto server = listener->accept({});
        ASSERT_TRUE(server);
        if (unread_data) {
            // Closing with bytes unread makes the kernel reset the connection.
            ASSERT_TRUE(client->write_all(text_bytes("unread"), {}));
        }
        // Moving the stream into an optional and resetting it closes the server end at this point,
        // while the client is still in use.
        std::optional<LocalStream> gone(std::move(*server));
        gone.reset();
        std::byte buffer[16];
        auto n = client->read_some(buffer, {});
        ASSERT_TRUE(n) << to_string(n.error());
        EXPECT_EQ(*n, 0u);
        auto sent = client->write_all(text_bytes("late"), {});
        ASSERT_FALSE(sent);
        EXPECT_EQ(sent.error().code, EPIPE);
    }
}

TEST_F(LocalSocket, ConnectTellsMissingStaleAndBusyApart) {
    auto missing = connect_local(socket_path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ENOENT);

    {
        // A socket file whose listener died without removing it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, socket_path().c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    auto stale = connect_local(socket_path());
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error().code, ECONNREFUSED);

    // The stale file is replaced; a live listener is not.
    auto listener = LocalListener::listen(socket_path(), 0);
    ASSERT_TRUE(listener) << to_string(listener.error());
    auto second = LocalListener::listen(socket_path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, EADDRINUSE);

    // Nobody accepts: the queue fills and further clients are told to come back.
    std::vector<LocalStream> queued;
    std::optional<IoError> refused;
    // Each accepted connect is kept open so it stays queued. The first refusal must be EAGAIN, so
    // connect_local returns at once when the queue is full.
    for (int i = 0; i < 16 && !refused; ++i) {
        auto client = connect_local(socket_path());
        if (client) {
            queued.push_back(std::move(*client));
        } else {
            refused = client.error();
        }
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, EAGAIN);
}

TEST_F(LocalSocket, LeavesAFileThatIsNotASocketAndRemovesItsOwnSocket) {
    // A regular file at the socket path must not be deleted: listen fails with EADDRINUSE and the
    // content is unchanged.
    box_.write_file("s", "not a socket");
    auto refused = LocalListener::listen(socket_path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, EADDRINUSE);
    EXPECT_EQ(box_.read_file("s"), "not a socket");
    fs::remove(socket_path());

    {
        // The socket file exists only while the listener lives; destroying it at the closing brace
        // must remove the file. symlink_status checks the entry itself.
        auto listener = LocalListener::listen(socket_path());
        ASSERT_TRUE(listener);
        EXPECT_TRUE(fs::exists(fs::symlink_status(socket_path())));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));

    // 120 characters plus the sandbox path exceed the 108-byte sun_path of a Unix socket address
    // on Linux, which must be reported as InvalidFilename.
    auto too_long = LocalListener::listen(box_ / std::string(120, 'n'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, IoErrorKind::InvalidFilename);
}

// One listener per name: the lock beside the socket decides, not the socket file, so a second
// one is refused before it could replace anything, and the name is free again afterwards.
TEST_F(LocalSocket, AnExclusiveListenerIsTheOnlyOneOfItsName) {
    {
        // While the first listener lives, a second fails with EADDRINUSE, clients still reach the
        // first, and the lock file s.lock has mode 0600.
        auto first = LocalListener::listen_exclusive(socket_path());
        ASSERT_TRUE(first);
        auto second = LocalListener::listen_exclusive(socket_path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().code, EADDRINUSE);
        EXPECT_TRUE(connect_local(socket_path()));
        EXPECT_EQ(fs::status(box_ / "s.lock").permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path())));
    EXPECT_TRUE(LocalListener::listen_exclusive(socket_path()));
}

TEST_F(LocalSocket, WaitsEndOnStop) {
    auto listener = LocalListener::listen(socket_path());
    ASSERT_TRUE(listener);
    std::stop_source stop;
    std::optional<IoResult<LocalStream>> accepted;
    // The stop may be requested before or after accept begins waiting; either way the result must
    // be "cancelled". The deadline is the maximum, so only the stop can end the wait.
    std::jthread waiter([&] {
        accepted = listener->accept(IoWait{.stop = stop.get_token(),
                                           .clock = &base::system_clock(),
                                           .deadline = SteadyTime::max()});
    });
    stop.request_stop();
    waiter.join();
    // accepted must be set and hold an error.
    ASSERT_TRUE(accepted && !*accepted);
    EXPECT_EQ(to_string(accepted->error()), "cancelled");
}

TEST_F(LocalSocket, ReadsEndAtTheDeadlineOfTheClock) {
    base::FakeClock clock;
    auto listener = LocalListener::listen(socket_path());
    ASSERT_TRUE(listener);
    auto client = connect_local(socket_path());
    ASSERT_TRUE(client);
    auto server = listener->accept({});
    ASSERT_TRUE(server);

    // The deadline is 40 s after the clock's start. After advancing 39 s the write arrives first,
    // so the first read returns the 1 byte.
    const IoWait wait{
        .stop = {}, .clock = &clock, .deadline = clock.steady_now() + std::chrono::seconds(40)};
    std::byte buffer[8];
    std::optional<IoResult<std::size_t>> read;
    std::jthread reader([&] { read = client->read_some(buffer, wait); });
    // Just short of the deadline the read is still waiting and gets the bytes.
    clock.advance(std::chrono::seconds(39));
    ASSERT_TRUE(server->write_all(text_bytes("x"), {}));
    reader.join();
    ASSERT_TRUE(read && *read) << to_string(read->error());
    EXPECT_EQ(**read, 1u);

    // The same wait is reused, so the deadline is still start + 40 s while the clock reads 39 s.
    // One more second reaches it exactly, so the read must end when the clock reaches the
    // deadline.
    reader = std::jthread([&] { read = client->read_some(buffer, wait); });
    clock.advance(std::chrono::seconds(1));
    reader.join();
    ASSERT_TRUE(read && !*read);
    EXPECT_EQ(read->error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(to_string(read->error()), "timed out");
}

}  // namespace
}  // namespace quillo::platform
