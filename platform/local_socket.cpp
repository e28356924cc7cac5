/*
 * Makes Unix stream sockets for the user's own programs. It picks a private folder for the socket
 * files, connects clients, and binds listeners. A listener replaces a socket file that nobody
 * listens on, and its destructor removes its own file. socket_for builds each socket with its
 * address for connect_local and LocalListener::listen. accept, read_some and write_all all go
 * through when_ready, which retries a non-blocking call and waits in wait_fd between tries. A
 * listener keeps the inode of the file it bound, so that the destructor unlinks only that file.
 * listen_exclusive first takes a flock on a lock file beside the socket.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quillo::platform {
namespace {

// A folder only `uid` can reach and use: a real folder (lstat: not a link to one), owned by
// `uid`, mode 0700.
bool is_private_folder(const std::filesystem::path& path, uid_t uid) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 0777) == 0700;
}

// The folder named so that its last component is the folder's own entry: with a trailing "/"
// or "/." lstat would look through a symbolic link instead of at it.
std::filesystem::path own_entry(const char* folder) {
    // Normalizing turns "/x/." into "/x/", whose filename is empty; dropping that empty last
    // element leaves "/x". The root "/" has no relative path and is kept as it is.
    std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
    if (!path.has_filename() && path.has_relative_path()) {
        path = path.parent_path();
    }
    return path;
}

IoResult<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // sun_path must hold the text and its terminating zero, so a text of exactly sizeof sun_path
    // bytes is refused, as is an empty one.
    if (text.empty() || text.size() >= sizeof address.sun_path) {
        return std::unexpected(
            io_error(IoErrorKind::InvalidFilename, "socket path too long: " + text));
    }
    // The + 1 copies the terminating zero too.
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

IoResult<UniqueFd> stream_socket() {
    // Being non-blocking, connect fails at once with EAGAIN on a full queue instead of waiting.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        return std::unexpected(last_io_error());
    }
    return fd;
}

// A new socket and the address of `path` for it.
struct SocketEnd {
    UniqueFd fd;
    sockaddr_un address;
};

IoResult<SocketEnd> socket_for(const std::filesystem::path& path) {
    auto address = socket_address(path);
    if (!address) {
        return std::unexpected(address.error());
    }
    auto fd = stream_socket();
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return SocketEnd{std::move(*fd), *address};
}

int connect_to(int fd, const sockaddr_un& address) {
    for (;;) {
        // Only EINTR is retried. The result is 0 on success, else the errno, so callers can tell
        // ENOENT, ECONNREFUSED and EAGAIN apart.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Whether the socket file at `path` is one that nobody listens on.
bool is_stale_socket(const std::filesystem::path& path, const sockaddr_un& address) {
    struct stat st {};
    // A regular file or anything else at `path` is never stale, so listen leaves it alone and
    // fails.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return false;
    }
    auto probe = stream_socket();
    // Only ECONNREFUSED means stale. A successful connect means a live listener, EAGAIN a busy
    // one, and a probe that cannot be made keeps the file too. The probe socket closes when this
    // returns.
    return probe && connect_to(probe->get(), address) == ECONNREFUSED;
}

// Runs the non-blocking call `op` (a result below 0 with errno set is a failure) until it
// does not fail with EAGAIN or EINTR, waiting for `events` on `fd` in between.
template <class Op>
IoResult<std::size_t> when_ready(int fd, short events, const IoWait& wait, Op op) {
    for (;;) {
        // A result of 0 counts as success, so end of stream and zero-byte sends reach the caller.
        const auto n = op();
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return std::unexpected(last_io_error());
        }
        // wait_fd ends at the deadline or on stop, and its error is returned as it is.
        if (auto ready = wait_fd(fd, events, wait); !ready) {
            return std::unexpected(ready.error());
        }
    }
}

}  // namespace

IoResult<std::filesystem::path> user_socket_folder(const char* runtime_dir,
                                                   const std::filesystem::path& temp_root,
                                                   uid_t uid) {
    // Only an absolute XDG_RUNTIME_DIR is considered; a null or relative one goes straight to the
    // fallback under temp_root.
    if (runtime_dir != nullptr && runtime_dir[0] == '/') {
        if (std::filesystem::path runtime = own_entry(runtime_dir);
            is_private_folder(runtime, uid)) {
            return runtime;
        }
    }
    // For uid 1000 and temp_root "/tmp" this is "/tmp/quillo-1000".
    const std::filesystem::path folder = temp_root / ("quillo-" + std::to_string(uid));
    // EEXIST is accepted here; the check below decides whether the existing entry may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(last_io_error());
    }
    // Whoever made it first, it must be ours alone: anybody may create names under /tmp.
    if (!is_private_folder(folder, uid)) {
        return std::unexpected(io_error(
            IoErrorKind::PermissionDenied,
            folder.string() +
                " is not a private folder of this user (a folder owned by this user with mode "
                "0700, not a link); remove it, or set XDG_RUNTIME_DIR to such a folder"));
    }
    return folder;
}

IoResult<std::filesystem::path> user_socket_folder() {
    return user_socket_folder(std::getenv("XDG_RUNTIME_DIR"), "/tmp", ::getuid());
}

IoResult<std::filesystem::path> user_socket_path(std::string_view name) {
    auto folder = user_socket_folder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return *folder / std::string(name);
}

IoResult<std::size_t> LocalStream::read_some(std::span<std::byte> buffer, const IoWait& wait) {
    auto n = when_ready(fd_.get(), POLLIN, wait,
                        [&] { return ::recv(fd_.get(), buffer.data(), buffer.size(), 0); });
    // A reset or closed peer reads as end of stream (0), as the header promises, not as an error.
    if (!n && (n.error().code == ECONNRESET || n.error().code == EPIPE)) {
        return 0;
    }
    return n;
}

IoResult<void> LocalStream::write_all(std::span<const std::byte> data, const IoWait& wait) {
    while (!data.empty()) {
        auto n = when_ready(fd_.get(), POLLOUT, wait, [&] {
            // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
            return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
        });
        if (!n) {
            return std::unexpected(n.error());
        }
        // Without this, a send that took no bytes would loop forever.
        if (*n == 0) {
            return std::unexpected(io_error(IoErrorKind::WriteZero, "write zero"));
        }
        // After a partial send, only the bytes not yet sent are sent again.
        data = data.subspan(*n);
    }
    return {};
}

IoResult<PeerCredentials> LocalStream::peer_credentials() const {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return std::unexpected(last_io_error());
    }
    // Without a process id the peer's program file cannot be looked up.
    if (credentials.pid <= 0) {
        return std::unexpected(io_error(IoErrorKind::Other, "the peer has no process id"));
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

IoResult<LocalStream> connect_local(const std::filesystem::path& path) {
    auto end = socket_for(path);
    if (!end) {
        return std::unexpected(end.error());
    }
    // Non-blocking, so nothing is waited for: a full queue comes back as EAGAIN.
    if (const int err = connect_to(end->fd.get(), end->address); err != 0) {
        return std::unexpected(io_error_from_errno(err));
    }
    return LocalStream(std::move(end->fd));
}

IoResult<LocalListener> LocalListener::listen(const std::filesystem::path& path, int backlog) {
    auto end = socket_for(path);
    if (!end) {
        return std::unexpected(end.error());
    }
    UniqueFd* fd = &end->fd;
    const sockaddr_un* address = &end->address;
    const auto* raw = reinterpret_cast<const sockaddr*>(address);
    if (::bind(fd->get(), raw, sizeof *address) != 0) {
        // Binding is retried only after EADDRINUSE on a socket file that refused a probe
        // connection; that file is unlinked first.
        if (errno != EADDRINUSE || !is_stale_socket(path, *address)) {
            return std::unexpected(last_io_error());
        }
        ::unlink(path.c_str());
        // When another process binds the name between the unlink and this bind, this fails with
        // EADDRINUSE.
        if (::bind(fd->get(), raw, sizeof *address) != 0) {
            return std::unexpected(last_io_error());
        }
    }
    // Until the chmod the socket has the umask's mode; the private folder keeps others out
    // of that moment.
    struct stat st {};
    // The lstat records the inode of the file just bound for the destructor. On any failure the
    // file is unlinked so no dead socket stays behind, and the error is taken first because unlink
    // may change errno.
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &st) != 0 ||
        ::listen(fd->get(), backlog) != 0) {
        const IoError error = last_io_error();
        ::unlink(path.c_str());
        return std::unexpected(error);
    }
    return LocalListener(std::move(*fd), path, st.st_ino);
}

IoResult<LocalListener> LocalListener::listen_exclusive(const std::filesystem::path& path,
                                                        int backlog) {
    // For "/run/user/1000/app.sock" this is "/run/user/1000/app.sock.lock". O_NOFOLLOW refuses a
    // symbolic link at that name.
    const std::filesystem::path lock_path = path.native() + ".lock";
    UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        return std::unexpected(last_io_error());
    }
    // With LOCK_NB a lock held elsewhere fails with EWOULDBLOCK at once, which is reported as
    // EADDRINUSE to match listen. EINTR is retried.
    while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) {
            continue;
        }
        return std::unexpected(errno == EWOULDBLOCK ? io_error_from_errno(EADDRINUSE)
                                                    : last_io_error());
    }
    auto listener = listen(path, backlog);
    if (listener) {
        // The lock moves into the listener only on success; otherwise `lock` closes here and
        // releases it.
        listener->lock_ = std::move(lock);
    }
    return listener;
}

LocalListener::~LocalListener() {
    // A moved-from listener has no descriptor and touches no file.
    if (!fd_) {
        return;
    }
    struct stat st {};
    // When a newer listener replaced our file after finding it stale, the inode differs and its
    // file is left in place.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_) {
        ::unlink(path_.c_str());
    }
}

IoResult<LocalStream> LocalListener::accept(const IoWait& wait) {
    auto fd = when_ready(fd_.get(), POLLIN, wait, [&] {
        // The accepted stream is non-blocking and close-on-exec like every other descriptor here.
        const int accepted = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // A client that gave up while queued is not the listener's failure: try the next.
        if (accepted < 0 && errno == ECONNABORTED) {
            // Turning ECONNABORTED into EINTR makes when_ready call accept4 again at once instead
            // of failing.
            errno = EINTR;
        }
        return accepted;
    });
    if (!fd) {
        return std::unexpected(fd.error());
    }
    return LocalStream(UniqueFd(static_cast<int>(*fd)));
}

}  // namespace quillo::platform
