#pragma once
// The writer thread of one transfer: the only code that writes the partial file while bytes
// arrive.
//
// Network tasks never touch the file. They move each chunk, with the file position where it
// belongs, into a bounded channel; a full channel holds them back to the disk's pace. The
// channel is bounded twice: in messages (its capacity) and in bytes (kQueuedBytes, buffers.h). The
// writer does positioned writes and keeps, per segment, a cursor of what it has really
// written. In segmented mode it makes a checkpoint every `checkpoint_bytes` written or
// `checkpoint_interval` elapsed (tested after each write) and once at the end: first the data
// is synced to disk, then the cursors are recorded through the download's sink. A resume
// trusts nothing else, so a byte is durable only once it was written here, synced, then
// recorded. Before that, each checkpoint makes sure the partial file is still where the plan
// says (PartialFileLocation). The sync and the record of a checkpoint run on a thread of their own
// (CheckpointThread) with the cursors taken before the sync began, so the writer goes on
// writing meanwhile; the last checkpoint runs on the writer's thread after the others.
//
// A chunk must continue its segment exactly at the cursor and may end at most at the
// segment's current end (a split may have lowered it since the chunk was requested); anything
// else stops the writer. After the writer stops, every send fails ("writer stopped") and
// finish_writer returns the writer's own error.
//
// Threads: spawn_writer, writer_sender and finish_writer are called by the transfer; senders
// are used by its network tasks (one sender per task); the writer's own thread runs the loop;
// DownloadSink::persist_progress is called by the checkpoint thread, and at the end by the
// writer's thread, never by both at once.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/buffers.h"
#include "engine/error.h"
#include "engine/prefix_hasher.h"
#include "engine/ranges.h"
#include "engine/sink.h"
#include "platform/file.h"
#include "runtime/channel.h"

namespace quillo::engine {

// One chunk on its way to the disk. The bytes are moved in, never copied; the writer drops
// them after the write. `data` holds bytes, not text: it is the HTTP client's chunk type, so a
// received chunk travels to the disk without another copy.
struct WriterMessage {
    std::string data;
    std::size_t segment = 0;   // index into the transfer's table; 0 for a single stream
    std::uint64_t offset = 0;  // absolute position of the first byte in the partial file
};

// Where the partial file being written should be found. Every checkpoint first makes sure that
// the path still names that file: one deleted, or gone with its folder, would take every
// further byte where neither a resume nor the finish can find it, so the writer stops there
// with a text that names what is missing.
struct PartialFileLocation {
    std::filesystem::path path;  // empty: not looked at
    platform::FileSystem* fs = &platform::system_file_system();
};

// Fails with missing_partial_file's text, or with "the partial file was replaced by another
// file: <path>"; succeeds when the path cannot be looked at for another reason, which is no
// sign that the file is gone.
[[nodiscard]] std::expected<void, IoError> check_partial_file(platform::File& file,
                                                              const PartialFileLocation& where);

// What is missing of a partial file that its path no longer finds: "the download folder was
// deleted or moved: <folder>", else "the partial file was deleted or moved: <path>".
[[nodiscard]] IoError missing_partial_file(const std::filesystem::path& path,
                                           platform::FileSystem& fs);

// Whether a failed look at a path shows that it names nothing (no such file, or a folder on
// its way gone), rather than that it cannot be looked at just now (a permission, an I/O
// error), which says nothing of the file.
[[nodiscard]] bool names_nothing(const platform::IoError& error);

// Where a single stream makes sure that its file is still there (check_partial_file): after
// each `every` bytes written. It keeps no checkpoints, so without this look a file deleted
// under it would take the whole download before the finish noticed.
struct StreamLook {
    PartialFileLocation location;
    std::uint64_t every = 8 * 1024 * 1024;
};

struct SegmentWriterState {
    // One per plan segment, in table order: where writing resumes (the durable offset).
    std::vector<std::uint64_t> cursors;
    std::chrono::nanoseconds checkpoint_interval = std::chrono::seconds(2);
    std::uint64_t checkpoint_bytes = 8 * 1024 * 1024;
    std::shared_ptr<const SegmentTable> table;
    std::shared_ptr<DownloadSink> sink;
    // Measures the checkpoint interval; tests pass a fake clock.
    const base::Clock* clock = &base::system_clock();
    // Told how far the file is written without a gap from offset 0; none: nothing hashes.
    std::shared_ptr<PrefixHasher> hasher;
    PartialFileLocation location;
};

// Makes the checkpoints of one segmented writer on a thread of its own, so that the writer
// goes on writing while the file is synced. Each checkpoint's rows are taken by the writer
// before they are handed over, and the sync starts only after that, so a stored durable offset
// never claims a byte that was written after its sync began. While one checkpoint runs, a newer
// one replaces the one waiting; they are stored in the order taken. The first failure is kept:
// the writer stops with it at its next write or at the end.
class CheckpointThread {
  public:
    CheckpointThread(platform::File& file, std::shared_ptr<DownloadSink> sink,
                     PartialFileLocation location = {});
    ~CheckpointThread();
    CheckpointThread(const CheckpointThread&) = delete;
    CheckpointThread& operator=(const CheckpointThread&) = delete;

    // Queues a checkpoint of `rows`; the error of an earlier checkpoint instead, if one failed.
    // Without a thread (the system refused one) the checkpoint is made here and now.
    [[nodiscard]] std::expected<void, IoError> submit(std::vector<store::Segment> rows);
    // The first failure so far.
    [[nodiscard]] std::expected<void, IoError> status() const;
    // Waits until nothing is queued or running, then status().
    [[nodiscard]] std::expected<void, IoError> settle();

  private:
    void run();

    platform::File& file_;
    std::shared_ptr<DownloadSink> sink_;
    const PartialFileLocation location_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::optional<std::vector<store::Segment>> queued_;
    bool running_ = false;
    bool stop_ = false;
    std::optional<IoError> failure_;
    std::thread thread_;
};

// The segmented writer's work for one message at a time, without the thread around it.
class SegmentedWriter {
  public:
    SegmentedWriter(platform::File& file, SegmentWriterState state);

    // Checks and writes one message and, when one is due, hands a checkpoint to the checkpoint
    // thread. Fails with the write's error, or with that of an earlier checkpoint.
    [[nodiscard]] std::expected<void, IoError> write(const WriterMessage& message);
    // Waits for the checkpoints handed over so far; their first failure, if any.
    [[nodiscard]] std::expected<void, IoError> settle();
    // The end: the checkpoints under way, then sync and one last checkpoint, here.
    [[nodiscard]] std::expected<void, IoError> finish();

    const std::vector<std::uint64_t>& cursors() const { return cursors_; }

  private:
    platform::File& file_;
    SegmentWriterState state_;
    std::vector<std::uint64_t> cursors_;
    base::Clock::SteadyTime last_checkpoint_;
    std::uint64_t since_checkpoint_ = 0;
    std::uint64_t prefix_ = 0;  // written without a gap from offset 0
    CheckpointThread checkpoints_;
};

// Make sure the file is still where it belongs (check_partial_file), sync it, then record
// `rows` (taken before the sync began) through the sink.
[[nodiscard]] std::expected<void, IoError> checkpoint(platform::File& file, DownloadSink& sink,
                                                      const std::vector<store::Segment>& rows,
                                                      const PartialFileLocation& where = {});

using WriterChannel = runtime::BoundedChannel<WriterMessage>;

// Buffers the writer has written out, handed back to the network tasks, which receive their
// next chunks into them: memory that stays mapped instead of fresh pages faulted in (and
// zeroed by the kernel) for every chunk. Keeps at most `keep` buffers; more are freed.
class BufferPool {
  public:
    explicit BufferPool(std::size_t keep) : keep_(keep) {}
    // A kept buffer, empty but with its capacity; a new empty string when none is kept.
    std::string take();
    void give(std::string buffer);

  private:
    const std::size_t keep_;
    std::mutex mutex_;
    std::vector<std::string> buffers_;
};
class WriterHandle;

// A sending end for one network task. Copies share one count: when the last sender of a
// writer is gone, the channel closes and the writer drains it and ends.
class WriterSender {
  public:
    // Waits while the channel is full. Canceled when `stop` fires first; Io "writer stopped"
    // when the writer has ended.
    [[nodiscard]] std::expected<void, DownloadError> send(WriterMessage message,
                                                          std::stop_token stop) const;
    // A buffer the writer is done with, to receive the next chunk into (see BufferPool).
    [[nodiscard]] std::string spare_buffer() const;

  private:
    friend class WriterHandle;
    friend std::expected<WriterHandle, IoError> spawn_writer(std::unique_ptr<platform::File>,
                                                             std::size_t,
                                                             std::optional<SegmentWriterState>,
                                                             std::shared_ptr<PrefixHasher>,
                                                             StreamLook);
    struct Senders;
    explicit WriterSender(std::shared_ptr<Senders> senders) : senders_(std::move(senders)) {}
    std::shared_ptr<Senders> senders_;
};

class WriterHandle {
  public:
    WriterHandle() = default;
    WriterHandle(WriterHandle&&) noexcept = default;
    WriterHandle& operator=(WriterHandle&&) noexcept = default;
    // A handle dropped without finish_writer still closes its sender and joins, so the writer
    // drains, syncs and checkpoints by itself and no thread outlives it.
    ~WriterHandle();

  private:
    friend std::expected<WriterHandle, IoError> spawn_writer(std::unique_ptr<platform::File>,
                                                             std::size_t,
                                                             std::optional<SegmentWriterState>,
                                                             std::shared_ptr<PrefixHasher>,
                                                             StreamLook);
    friend WriterSender writer_sender(WriterHandle&);
    friend std::expected<void, IoError> finish_writer(WriterHandle&);
    struct Outcome;

    std::optional<WriterSender> sender_;
    std::optional<std::thread> thread_;
    std::shared_ptr<Outcome> outcome_;
};

// Starts the writer thread on `file`, which it owns from now on. `capacity` (at least 1) is
// how many messages the channel holds. Without `state` the writer runs as a single stream: no
// segment checks, no checkpoints, only its `look` and a sync at the end; its `hasher` (if any)
// follows what it writes in order from where the hasher's prefix ends (0 for a fresh file).
// Fails only when the system refuses the thread.
[[nodiscard]] std::expected<WriterHandle, IoError> spawn_writer(
    std::unique_ptr<platform::File> file, std::size_t capacity,
    std::optional<SegmentWriterState> state, std::shared_ptr<PrefixHasher> hasher = nullptr,
    StreamLook look = {});

// A further sender of the handle's channel. Only before finish_writer ("writer already
// finished" is a broken invariant and throws).
[[nodiscard]] WriterSender writer_sender(WriterHandle& handle);

// Drops the handle's sender, waits until every other sender is gone and the writer has drained
// the channel and ended, and returns the writer's result.
[[nodiscard]] std::expected<void, IoError> finish_writer(WriterHandle& handle);

}  // namespace quillo::engine
