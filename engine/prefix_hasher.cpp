/*
 * Runs PrefixHasher's background thread. advance raises the target prefix under the mutex, and the
 * thread wakes once a whole buffer is pending, reads that block with the lock released and feeds
 * the digest. restart bumps a generation, which makes the thread reset the digest and drop any
 * read in flight. finish stops and joins the thread, starts over from 0 if a read failed or a
 * restart went unseen, and hashes from the first unhashed byte to the end. The counters are
 * guarded by mutex_, while reads and digest updates run outside it.
 */
#include "engine/prefix_hasher.h"

#include <span>
#include <system_error>
#include <utility>

namespace quillo::engine {

std::expected<std::shared_ptr<PrefixHasher>, IoError> PrefixHasher::start(
    std::unique_ptr<platform::File> file) {
    // A plain new is used because the constructor is private, which rules out make_shared.
    std::shared_ptr<PrefixHasher> hasher(new PrefixHasher(std::move(file)));
    if (!hasher->digest_.valid()) {
        return std::unexpected(IoError{"cannot start a SHA-256 digest"});
    }
    try {
        // The thread holds a raw pointer. This is sound because the destructor and finish join it
        // before the members go. If thread creation throws, thread_ stays unjoinable and the
        // destructor skips the join.
        hasher->thread_ = std::thread([raw = hasher.get()] { raw->run(); });
    } catch (const std::system_error& e) {
        return std::unexpected(
            IoError{std::string("cannot start the hashing thread: ") + e.what()});
    }
    return hasher;
}

PrefixHasher::PrefixHasher(std::unique_ptr<platform::File> file)
    : file_(std::move(file)), buffer_(hash_buffer_size) {}

PrefixHasher::~PrefixHasher() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void PrefixHasher::advance(std::uint64_t end) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (end <= target_) {
            return;
        }
        target_ = end;
        // The thread is woken only when at least one whole buffer is pending, matching its wait
        // predicate. With a 1 MiB buffer and nothing hashed, an advance to 700 KiB wakes nobody.
        wake = target_ - hashed_ >= buffer_.size();
    }
    if (wake) {
        wake_.notify_one();
    }
}

std::uint64_t PrefixHasher::advanced() const {
    std::lock_guard lock(mutex_);
    return target_;
}

void PrefixHasher::restart() {
    {
        std::lock_guard lock(mutex_);
        ++generation_;
        // hashed_ is reset by the thread when it sees the new generation. Until then, hashed()
        // reports 0.
        target_ = 0;
    }
    wake_.notify_one();
}

std::uint64_t PrefixHasher::hashed() const {
    std::lock_guard lock(mutex_);
    return seen_ == generation_ ? hashed_ : 0;
}

void PrefixHasher::run() {
    const std::uint64_t block = buffer_.size();
    std::unique_lock lock(mutex_);
    for (;;) {
        // Whole blocks only: the last short piece is read by finish().
        wake_.wait(lock, [&] {
            return stop_ || generation_ != seen_ || (!failed_ && target_ - hashed_ >= block);
        });
        if (stop_) {
            return;
        }
        if (generation_ != seen_) {
            seen_ = generation_;
            hashed_ = 0;
            // A failed reset sets failed_, which keeps the thread idle until finish redoes the
            // hash from 0.
            failed_ = !digest_.reset();
            continue;
        }
        const std::uint64_t position = hashed_;
        const std::uint64_t generation = seen_;
        // The lock is released during the read, so advance and restart never wait on disk I/O.
        lock.unlock();
        auto read = file_->read_at(buffer_, position);
        lock.lock();
        if (generation_ != generation) {
            continue;  // the file was cut meanwhile: what was read is stale
        }
        // The read ended before restart() could cut the file, so its bytes were final.
        if (!read || *read == 0) {
            failed_ = true;  // finish() hashes the file from its start instead
            continue;
        }
        lock.unlock();
        // The digest is fed outside the lock too. Until finish has joined the thread, no other
        // thread touches digest_.
        const bool fed = digest_.update(std::span(buffer_).first(*read)).has_value();
        lock.lock();
        if (!fed) {
            failed_ = true;
            continue;
        }
        // A short read advances only by what it returned, so the next block starts right after it.
        hashed_ = position + *read;
    }
}

std::expected<FileDigest, IoError> PrefixHasher::finish() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    // After the join this code is the only one touching the state. An unseen restart means the
    // digest belongs to bytes that were cut away, so it is reset as well.
    if (failed_ || generation_ != seen_) {
        if (auto reset = digest_.reset(); !reset) {
            return std::unexpected(reset.error());
        }
        hashed_ = 0;
        seen_ = generation_;
        failed_ = false;
    }
    // count starts as the bytes already in the digest, and the result reports it as the byte
    // count.
    std::uint64_t count = hashed_;
    if (auto read = hash_to_end(*file_, digest_, count, buffer_); !read) {
        return std::unexpected(read.error());
    }
    auto hex = digest_.final_hex();
    if (!hex) {
        return std::unexpected(hex.error());
    }
    return FileDigest{count, std::move(*hex)};
}

}  // namespace quillo::engine
