#pragma once
// Local stream sockets for the user's own programs (Unix domain sockets), the counterpart of a
// per-user named pipe.
//
// The endpoint lives in a folder that only the user can enter: $XDG_RUNTIME_DIR when it is a
// private folder of the user, else a 0700 folder of ours under /tmp that is checked with lstat
// (a real folder, not a symbolic link, owned by the user, mode 0700); when that name is taken
// by anything else, the call fails with a text that says what to do. The
// socket file itself is made 0600. Who is at the other end is checked separately
// (peer_check.h): the folder keeps strangers out, the peer check tells our programs apart.
//
// Every descriptor is non-blocking and close-on-exec; every operation that can block waits in
// wait_fd, so it ends at its deadline or at once on stop. A stream or listener is used by one
// thread at a time.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string_view>

#include "platform/fd_wait.h"
#include "platform/io_error.h"
#include "platform/unique_fd.h"

namespace quillo::platform {

// The folder for the user's sockets, created when it has to be. From the environment and the
// real user id; the second form takes them as arguments (`runtime_dir` may be null).
[[nodiscard]] IoResult<std::filesystem::path> user_socket_folder();
[[nodiscard]] IoResult<std::filesystem::path> user_socket_folder(
    const char* runtime_dir, const std::filesystem::path& temp_root, uid_t uid);
// `name` inside user_socket_folder().
[[nodiscard]] IoResult<std::filesystem::path> user_socket_path(std::string_view name);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

class LocalStream {
  public:
    explicit LocalStream(UniqueFd fd) : fd_(std::move(fd)) {}

    // Up to buffer.size() bytes; 0 at the end of the stream. A connection that the peer
    // reset or closed counts as the end, not as an error.
    [[nodiscard]] IoResult<std::size_t> read_some(std::span<std::byte> buffer, const IoWait& wait);
    // All of data, or an error (some leading part may have been sent then). Never raises
    // SIGPIPE.
    [[nodiscard]] IoResult<void> write_all(std::span<const std::byte> data, const IoWait& wait);
    // The process at the other end as the kernel recorded it when the connection was made
    // (for a client: the process that listens).
    [[nodiscard]] IoResult<PeerCredentials> peer_credentials() const;

    int native_handle() const { return fd_.get(); }

  private:
    UniqueFd fd_;
};

// Connects to the socket at `path`. Fails at once, without waiting: with the errno of
// connect, so ENOENT (no such socket), ECONNREFUSED (a file that nobody listens on) and EAGAIN
// (the listener's queue is full: busy) can be told apart.
[[nodiscard]] IoResult<LocalStream> connect_local(const std::filesystem::path& path);

class LocalListener {
  public:
    // Listens at `path`, in a folder the caller made private. A socket file that nobody
    // listens on any more (left by a program that died) is replaced; a live listener or any
    // other file at `path` is left alone and the call fails (EADDRINUSE).
    [[nodiscard]] static IoResult<LocalListener> listen(const std::filesystem::path& path,
                                                        int backlog = 64);
    // The same for the one listener of a name: first an exclusive lock on the file `path` +
    // ".lock" beside the socket (created 0600, never removed), held as long as the listener.
    // While another listener holds it the call fails with EADDRINUSE and touches nothing; once
    // it is ours, a socket file that nobody listens on is replaced as above.
    [[nodiscard]] static IoResult<LocalListener> listen_exclusive(const std::filesystem::path& path,
                                                                  int backlog = 64);
    LocalListener(LocalListener&&) noexcept = default;
    LocalListener& operator=(LocalListener&&) = delete;
    // Removes the socket file unless another listener has replaced it meanwhile.
    ~LocalListener();

    [[nodiscard]] IoResult<LocalStream> accept(const IoWait& wait);
    const std::filesystem::path& path() const { return path_; }

  private:
    LocalListener(UniqueFd fd, std::filesystem::path path, ino_t inode)
        : fd_(std::move(fd)), path_(std::move(path)), inode_(inode) {}
    // Released after the socket is closed and its file removed (members go in reverse order).
    UniqueFd lock_;
    UniqueFd fd_;
    std::filesystem::path path_;
    ino_t inode_ = 0;
};

}  // namespace quillo::platform
