#pragma once
// The SHA-256 of a partial file, computed while the transfer is still writing it.
//
// SHA-256 takes the bytes in file order only, so the hash can follow just the contiguous
// prefix from offset 0 that the writer has finished; bytes written there never change again
// (the writer only ever continues a segment at its cursor). A thread of its own reads that
// prefix back from the file as it grows and feeds the digest, off the writer's and the
// network's path. At the end only what it has not reached yet is hashed, and the result is the
// same as hashing the whole finished file: the same bytes, in the same order, from the file.
//
// A resumed download's durable prefix is hashed once, as soon as the writer starts and reports
// it; that much cannot be avoided.
//
// When the transfer cuts the file back to nothing (a single stream starting over), restart()
// makes the hash forget everything; a read the thread had under way then is thrown away.
//
// Threads: advance() is called by the writer thread, restart() and finish() by the transfer
// and the driver; the hashing thread is the only one that touches the digest until finish()
// has joined it.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/error.h"
#include "engine/finish.h"
#include "engine/sha256.h"
#include "platform/file.h"

namespace quillo::engine {

class PrefixHasher {
  public:
    // Starts the thread on `file`, a handle to read the partial file (owned from now on),
    // with nothing to hash yet. Fails only when the digest or the thread cannot be set up.
    [[nodiscard]] static std::expected<std::shared_ptr<PrefixHasher>, IoError> start(
        std::unique_ptr<platform::File> file);

    // Stops the thread (it finishes at most one block first).
    ~PrefixHasher();
    PrefixHasher(const PrefixHasher&) = delete;
    PrefixHasher& operator=(const PrefixHasher&) = delete;

    // [0, end) has been written and will not change. Smaller values than before change nothing.
    void advance(std::uint64_t end);
    // The file was cut to length 0: nothing hashed so far counts.
    void restart();
    // How far advance() has taken the prefix (0 after restart()): where a writer that
    // continues the file without a gap goes on from.
    std::uint64_t advanced() const;
    // Stops the thread and hashes the rest of the file up to its end: the byte count and
    // digest of the whole file, as hash_file gives them. Call once, after the last write.
    [[nodiscard]] std::expected<FileDigest, IoError> finish();

    // Bytes the thread has hashed so far (they are not read again by finish).
    std::uint64_t hashed() const;

  private:
    explicit PrefixHasher(std::unique_ptr<platform::File> file);
    void run();

    std::unique_ptr<platform::File> file_;
    Sha256 digest_;
    std::vector<std::byte> buffer_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t target_ = 0;      // [0, target_) may be hashed
    std::uint64_t hashed_ = 0;      // fed into digest_ (written by the thread)
    std::uint64_t generation_ = 0;  // raised by restart()
    std::uint64_t seen_ = 0;        // the generation digest_ belongs to
    bool stop_ = false;
    bool failed_ = false;  // a read failed on the thread: finish() starts over from 0
    std::thread thread_;
};

}  // namespace quillo::engine
