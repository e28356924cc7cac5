/*
 * Carries received chunks from network tasks to the partial file on one writer thread. A sender
 * first reserves byte room in QueuedBytes, then pushes a WriterMessage into the bounded channel.
 * The writer pulls each message through Queue, writes it at its offset, and returns its buffer to
 * the BufferPool and its room to the senders in batches. In segmented mode SegmentedWriter checks
 * each chunk against its segment's cursor and end, and hands checkpoint rows to CheckpointThread,
 * which checks the file's location, syncs, then records progress. spawn_writer starts the thread,
 * and finish_writer drops the handle's sender, joins and returns the result the thread left in
 * Outcome.
 */
#include "engine/writer.h"

#include <exception>
#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace quillo::engine {
namespace {

// Only the platform error's text is kept, so callers of this helper can no longer tell one kind of
// platform failure from another.
IoError from_platform(const platform::IoError& error) {
    return IoError{platform::to_string(error)};
}

// One shared value is returned for every chunk that misses its cursor, would overflow, or passes
// its segment's end.
const IoError kOutsideRange{"write outside the segment's owned range"};

// An empty chunk succeeds without touching the file. Any other chunk goes to its absolute offset
// with write_all_at, so chunks of different segments may arrive in any order.
std::expected<void, IoError> write_bytes(platform::File& file, const WriterMessage& message) {
    if (message.data.empty()) {
        return {};
    }
    if (auto written = file.write_all_at(std::as_bytes(std::span(message.data)), message.offset);
        !written) {
        return std::unexpected(from_platform(written.error()));
    }
    return {};
}

std::expected<void, IoError> sync(platform::File& file) {
    if (auto synced = file.sync_data(); !synced) {
        return std::unexpected(from_platform(synced.error()));
    }
    return {};
}

// The queue's room goes back to the senders in pieces of this much: with many connections
// waiting for room, a wake-up per written chunk would wake them all for every chunk.
constexpr std::uint64_t kRoomBatch = kQueuedBytes / 4;

// What the writer's thread shares with the senders.
struct Queue {
    // The three references come from shared_ptrs that the writer's lambda holds for the whole
    // loop, so they outlive this Queue.
    WriterChannel& channel;
    QueuedBytes& bytes;
    BufferPool& pool;
    std::uint64_t written = 0;  // room not given back yet

    // The next message. All room is given back before a wait: a sender may be waiting for it.
    std::expected<WriterMessage, runtime::ChannelError> next() {
        // Room piles up until a quarter of kQueuedBytes has been written, or until the channel is
        // empty and receive may block. exchange hands over the sum and zeroes the counter in one
        // step.
        if (written > 0 && (written >= kRoomBatch || channel.size() == 0)) {
            bytes.give_back(std::exchange(written, 0));
        }
        // An empty stop token means the wait cannot be canceled. It ends with a message, or with
        // an error once the channel is closed and drained, and that error ends the writer's while
        // loop.
        return channel.receive({});
    }

    // The message is written: its buffer goes back to the network tasks, its room to the senders.
    void done(WriterMessage& message) {
        // The size is counted before the buffer is moved into the pool, because the move takes the
        // bytes out of message.data.
        written += message.data.size();
        pool.give(std::move(message.data));
    }
};

// The single stream writes chunks in arrival order, with no cursor or range checks and no
// checkpoints.
std::expected<void, IoError> single_stream_writer(platform::File& file, Queue& queue,
                                                  PrefixHasher* hasher, const StreamLook& look) {
    // A stream that goes on after a break continues the prefix that the last one wrote.
    std::uint64_t prefix = hasher != nullptr ? hasher->advanced() : 0;
    // Counts bytes since the last look. The first look comes after `every` bytes, not at the
    // start, so with every = 8 MiB and 1 MiB chunks the file is looked at after each eighth chunk.
    std::uint64_t since_look = 0;
    while (auto message = queue.next()) {
        if (auto written = write_bytes(file, *message); !written) {
            return written;
        }
        since_look += message->data.size();
        if (since_look >= look.every) {
            since_look = 0;
            if (auto present = check_partial_file(file, look.location); !present) {
                return present;
            }
        }
        // The hasher moves only for a non-empty chunk that starts exactly at the prefix's end.
        // With a prefix of 100, a 50-byte chunk at 100 moves it to 150, while a chunk at 200
        // leaves it at 100.
        if (hasher != nullptr && message->offset == prefix && !message->data.empty()) {
            prefix += message->data.size();
            hasher->advance(prefix);
        }
        queue.done(*message);
    }
    // The sync comes only after the channel is closed and drained; a failed write or look returns
    // before it.
    return sync(file);
}

std::expected<void, IoError> writer_loop(platform::File& file, Queue& queue,
                                         SegmentWriterState state) {
    SegmentedWriter writer(file, std::move(state));
    while (auto message = queue.next()) {
        if (auto written = writer.write(*message); !written) {
            return written;
        }
        queue.done(*message);
    }
    // finish waits for queued checkpoints before making its own. On an early error return, the
    // writer's destructor stops the checkpoint thread instead: a checkpoint still queued is
    // dropped, and only one already running is waited for.
    return writer.finish();
}

}  // namespace

CheckpointThread::CheckpointThread(platform::File& file, std::shared_ptr<DownloadSink> sink,
                                   PartialFileLocation location)
    : file_(file), sink_(std::move(sink)), location_(std::move(location)) {
    try {
        // The thread starts in the body, after every member it locks or reads has been built.
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread: submit() checkpoints in line.
    }
}

CheckpointThread::~CheckpointThread() {
    {
        std::lock_guard lock(mutex_);
        // stop_ is set under the mutex so that run's wait predicate sees it. run then returns at
        // its next wake even with rows queued, and join waits for a checkpoint already running.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::expected<void, IoError> CheckpointThread::submit(std::vector<store::Segment> rows) {
    if (!thread_.joinable()) {
        // With no thread, an earlier failure is returned first. The checkpoint then runs on the
        // caller's thread, and a failure is stored so that status() and settle() report it later.
        if (auto failed = status(); !failed) {
            return failed;
        }
        auto recorded = checkpoint(file_, *sink_, rows, location_);
        if (!recorded) {
            std::lock_guard lock(mutex_);
            failure_ = recorded.error();
        }
        return recorded;
    }
    {
        std::lock_guard lock(mutex_);
        if (failure_) {
            return std::unexpected(*failure_);
        }
        // This replaces rows that have not started yet. For example, rows taken at 8 MiB and still
        // waiting are overwritten by rows taken at 16 MiB from the same cursors, which only grow.
        queued_ = std::move(rows);
    }
    wake_.notify_one();
    return {};
}

std::expected<void, IoError> CheckpointThread::status() const {
    std::lock_guard lock(mutex_);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    return {};
}

std::expected<void, IoError> CheckpointThread::settle() {
    std::unique_lock lock(mutex_);
    // The wait also ends when a failure leaves rows queued, because run never takes rows after a
    // failure; without that case settle could wait forever.
    idle_.wait(lock, [&] { return !running_ && (!queued_ || failure_); });
    if (failure_) {
        return std::unexpected(*failure_);
    }
    return {};
}

void CheckpointThread::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // After a failure this wakes only for stop_, so no later checkpoint can record progress.
        wake_.wait(lock, [&] { return stop_ || (queued_ && !failure_); });
        if (stop_) {
            return;
        }
        std::vector<store::Segment> rows = std::move(*queued_);
        queued_.reset();
        running_ = true;
        // The lock is released for the slow sync and record, so that submit can queue newer rows
        // and status can read failure_ in the meantime.
        lock.unlock();
        std::expected<void, IoError> recorded;
        try {
            recorded = checkpoint(file_, *sink_, rows, location_);
        } catch (...) {
            // A broken invariant, reported as the writer's own thread reports one.
            recorded = std::unexpected(IoError{"writer thread panicked"});
        }
        lock.lock();
        running_ = false;
        // Only the first failure is kept; later ones are dropped.
        if (!recorded && !failure_) {
            failure_ = recorded.error();
        }
        // settle is woken after every checkpoint and rechecks its predicate.
        idle_.notify_all();
    }
}

// The initializers read state_, so they depend on state_ being declared before cursors_ and
// checkpoints_. The checkpoint thread, declared last, starts only after the rest is set.
SegmentedWriter::SegmentedWriter(platform::File& file, SegmentWriterState state)
    : file_(file),
      state_(std::move(state)),
      cursors_(state_.cursors),
      last_checkpoint_(state_.clock->steady_now()),
      checkpoints_(file_, state_.sink, state_.location) {
    if (state_.hasher) {
        // A resumed plan's durable bytes are final from the start.
        prefix_ = state_.table->written_prefix(0, cursors_);
        state_.hasher->advance(prefix_);
    }
}

std::expected<void, IoError> SegmentedWriter::write(const WriterMessage& message) {
    // A failed earlier checkpoint stops the writer before it writes any more bytes.
    if (auto failed = checkpoints_.status(); !failed) {
        return failed;
    }
    const std::optional<std::uint64_t> end = state_.table->writer_bounds(message.segment, cursors_);
    if (!end) {
        return std::unexpected(IoError{"unknown segment"});
    }
    const std::uint64_t length = message.data.size();
    // Take a segment with cursor 1000 and end 2000. A 500-byte chunk at 1000 passes, ending at
    // 1500. A chunk at 1200 fails, and so does a 1100-byte chunk at 1000, because 2100 > 2000. The
    // middle test keeps offset + length from wrapping around.
    if (message.offset != cursors_[message.segment] ||
        length > std::numeric_limits<std::uint64_t>::max() - message.offset ||
        message.offset + length > *end) {
        return std::unexpected(kOutsideRange);
    }
    if (auto written = write_bytes(file_, message); !written) {
        return written;
    }
    // The cursor and the byte count move only after the bytes are really written.
    cursors_[message.segment] += length;
    since_checkpoint_ += length;
    // Only a write at the prefix's end can move it.
    if (state_.hasher && length > 0 && message.offset == prefix_) {
        // written_prefix starts from the known prefix rather than 0, and can jump over segments
        // that are already complete.
        prefix_ = state_.table->written_prefix(prefix_, cursors_);
        state_.hasher->advance(prefix_);
    }

    const auto now = state_.clock->steady_now();
    // Either limit triggers a checkpoint. With the defaults of 8 MiB and 2 s, a stream of 1 MiB
    // per second checkpoints every 2 s, while a fast one checkpoints every 8 MiB.
    if (since_checkpoint_ >= state_.checkpoint_bytes ||
        now - last_checkpoint_ >= state_.checkpoint_interval) {
        // The rows are taken now, after the write: the sync that records them starts later.
        if (auto handed = checkpoints_.submit(state_.table->checkpoint_rows(cursors_)); !handed) {
            return handed;
        }
        // Both counters are reset only when the hand-over succeeds.
        last_checkpoint_ = now;
        since_checkpoint_ = 0;
    }
    return {};
}

std::expected<void, IoError> SegmentedWriter::settle() {
    return checkpoints_.settle();
}

std::expected<void, IoError> SegmentedWriter::finish() {
    // Settling first means the final rows are recorded after every earlier checkpoint, never at
    // the same time as the checkpoint thread.
    if (auto settled = checkpoints_.settle(); !settled) {
        return settled;
    }
    if (auto synced = sync(file_); !synced) {
        return synced;
    }
    return checkpoint(file_, *state_.sink, state_.table->checkpoint_rows(cursors_),
                      state_.location);
}

std::expected<void, IoError> check_partial_file(platform::File& file,
                                                const PartialFileLocation& where) {
    // An empty path turns the check off.
    if (where.path.empty()) {
        return {};
    }
    auto named = where.fs->status(where.path);
    if (named) {
        auto own = file.identity();
        // If the open file's identity cannot be read, the file counts as present.
        if (!own || *own == named->identity) {
            return {};
        }
        return std::unexpected(
            IoError{"the partial file was replaced by another file: " + where.path.string()});
    }
    // Errors such as a denied permission say nothing about whether the file is there, so they
    // pass.
    if (!names_nothing(named.error())) {
        return {};
    }
    return std::unexpected(missing_partial_file(where.path, *where.fs));
}

bool names_nothing(const platform::IoError& error) {
    return error.kind == platform::IoErrorKind::NotFound ||
           error.kind == platform::IoErrorKind::NotADirectory;
}

IoError missing_partial_file(const std::filesystem::path& path, platform::FileSystem& fs) {
    const std::filesystem::path folder = path.parent_path();
    // For /d/x.part whose folder /d is no longer a directory, the folder message is used. A bare
    // file name has an empty parent, so it always gets the file message.
    if (!folder.empty() && !fs.is_directory(folder)) {
        return IoError{"the download folder was deleted or moved: " + folder.string()};
    }
    return IoError{"the partial file was deleted or moved: " + path.string()};
}

std::expected<void, IoError> checkpoint(platform::File& file, DownloadSink& sink,
                                        const std::vector<store::Segment>& rows,
                                        const PartialFileLocation& where) {
    // The order matters: the location is checked before the sync, and the sync comes before the
    // record, so recorded rows never claim bytes that are not on disk.
    if (auto present = check_partial_file(file, where); !present) {
        return present;
    }
    if (auto synced = sync(file); !synced) {
        return synced;
    }
    return sink.persist_progress(rows);
}

std::string BufferPool::take() {
    std::lock_guard lock(mutex_);
    if (buffers_.empty()) {
        return {};
    }
    // The most recently returned buffer is handed out first.
    std::string buffer = std::move(buffers_.back());
    buffers_.pop_back();
    return buffer;
}

void BufferPool::give(std::string buffer) {
    // A string whose capacity is no larger than a default-constructed one has nothing worth
    // keeping.
    if (buffer.capacity() <= std::string().capacity()) {
        return;  // no memory of its own
    }
    // clear keeps the capacity, so the next chunk can be received without allocating.
    buffer.clear();
    std::lock_guard lock(mutex_);
    // Once keep_ buffers are held, any further buffer is freed when it goes out of scope.
    if (buffers_.size() < keep_) {
        buffers_.push_back(std::move(buffer));
    }
}

// The senders' side of the channel; the last sender to go closes it.
struct WriterSender::Senders {
    Senders(std::shared_ptr<WriterChannel> c, std::shared_ptr<QueuedBytes> b,
            std::shared_ptr<BufferPool> p)
        : channel(std::move(c)), bytes(std::move(b)), pool(std::move(p)) {}
    // Runs when the last WriterSender copy sharing this object goes away. The writer then drains
    // the channel and its loop ends.
    ~Senders() { channel->close(); }
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;
    std::shared_ptr<WriterChannel> channel;
    std::shared_ptr<QueuedBytes> bytes;
    std::shared_ptr<BufferPool> pool;
};

std::string WriterSender::spare_buffer() const {
    return senders_->pool->take();
}

std::expected<void, DownloadError> WriterSender::send(WriterMessage message,
                                                      std::stop_token stop) const {
    const std::uint64_t size = message.data.size();
    // Byte room is reserved before the message enters the channel, so a full byte budget holds the
    // sender back even when the channel still has free message slots.
    switch (senders_->bytes->take(size, stop)) {
        case QueuedBytes::Taken::Yes:
            break;
        case QueuedBytes::Taken::Canceled:
            return std::unexpected(DownloadError::Canceled{});
        case QueuedBytes::Taken::Closed:
            return std::unexpected(IoError{"writer stopped"});
    }
    auto sent = senders_->channel->send(std::move(message), stop);
    if (sent) {
        return {};
    }
    // The room taken for an unsent message is given back, so QueuedBytes keeps counting only bytes
    // that were actually queued.
    senders_->bytes->give_back(size);
    if (sent.error() == runtime::ChannelError::Canceled) {
        return std::unexpected(DownloadError::Canceled{});
    }
    return std::unexpected(IoError{"writer stopped"});
}

// What the writer thread leaves for the join: its result, set once before it ends.
struct WriterHandle::Outcome {
    // The result stays at this error unless the writer loop returns normally.
    std::expected<void, IoError> result{std::unexpected(IoError{"writer thread panicked"})};
};

WriterHandle::~WriterHandle() {
    // The sender is dropped first. While it lives the channel cannot close, so the writer would
    // never end and the join would never return.
    sender_.reset();
    if (thread_ && thread_->joinable()) {
        thread_->join();
    }
}

std::expected<WriterHandle, IoError> spawn_writer(std::unique_ptr<platform::File> file,
                                                  std::size_t capacity,
                                                  std::optional<SegmentWriterState> state,
                                                  std::shared_ptr<PrefixHasher> hasher,
                                                  StreamLook look) {
    // A capacity of 0 is raised to 1.
    auto channel = std::make_shared<WriterChannel>(std::max<std::size_t>(capacity, 1));
    auto bytes = std::make_shared<QueuedBytes>(kQueuedBytes);
    // Keeps as many buffers as can be queued at once under either bound, plus a margin. For
    // example, a capacity of 64 with byte room for 32 receive buffers keeps 32 plus
    // kPooledBeyondQueue.
    auto pool = std::make_shared<BufferPool>(
        std::min<std::size_t>(channel->capacity(), kQueuedBytes / kReceiveBuffer) +
        kPooledBeyondQueue);
    WriterHandle handle;
    handle.outcome_ = std::make_shared<WriterHandle::Outcome>();
    try {
        // The shared_ptrs are captured by copy, so the channel, the byte count and the pool live
        // as long as the thread. The file moves in and is closed there.
        handle.thread_.emplace([file = std::move(file), channel, bytes, pool,
                                state = std::move(state), hasher = std::move(hasher),
                                look = std::move(look), outcome = handle.outcome_]() mutable {
            Queue queue{*channel, *bytes, *pool};
            // Anything thrown below is a broken invariant; the outcome then keeps its
            // "writer thread panicked" text.
            try {
                outcome->result = state ? writer_loop(*file, queue, std::move(*state))
                                        : single_stream_writer(*file, queue, hasher.get(), look);
            } catch (...) {
            }
            // Senders fail from now on; what is still queued is dropped with the channel.
            channel->close();
            bytes->close();
            file.reset();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(IoError{std::string("cannot start the writer thread: ") + e.what()});
    }
    // The sender exists only once the thread has started, so a failed start leaves no sender and
    // no channel anyone can send to.
    handle.sender_.emplace(
        WriterSender(std::make_shared<WriterSender::Senders>(channel, bytes, pool)));
    return handle;
}

WriterSender writer_sender(WriterHandle& handle) {
    if (!handle.sender_) {
        throw std::logic_error("writer already finished");
    }
    return *handle.sender_;
}

std::expected<void, IoError> finish_writer(WriterHandle& handle) {
    // The handle's own sender is dropped first; otherwise the join would wait on the handle
    // itself.
    handle.sender_.reset();
    if (!handle.thread_) {
        throw std::logic_error("writer already finished");
    }
    // The thread is moved out so that the destructor later finds nothing to join, and a second
    // call throws.
    std::thread thread = std::move(*handle.thread_);
    handle.thread_.reset();
    thread.join();
    return handle.outcome_->result;
}

}  // namespace quillo::engine
