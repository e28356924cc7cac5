/*
 * Tests the segmented partial-file writer and the thread that runs it. SegmentedWriter accepts a
 * write only at a segment's cursor and within its range in the shared SegmentTable. Once enough
 * bytes or time have passed, it hands a checkpoint to a separate thread, which syncs the file and
 * then persists the table rows through the sink. The writer thread adds a channel bound in
 * messages and in bytes, reused buffers, cancellable sends, and an error that is held after any
 * failure. WriterFixture builds the file, table, sink and fake clock, and GatedFile holds syncs or
 * writes so that the tests can watch what happens in between.
 */
#include "engine/writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "engine/tests/fake_sink.h"
#include "engine/tests/units.h"
#include "platform/fault_file_system.h"
#include "test/support/sandbox.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;
using store::Segment;

// Builds a message of length bytes of fill for one segment at one offset.
WriterMessage message(std::size_t segment, std::uint64_t offset, std::size_t length,
                      char fill = 'x') {
    WriterMessage m;
    m.data.assign(length, fill);
    m.segment = segment;
    m.offset = offset;
    return m;
}

// A partial file in a sandbox, a table over the plan, a fake sink and a fake clock.
struct WriterFixture {
    // Each cursor starts at its plan entry's durable_offset, so a resumed segment accepts its next
    // write only where its saved progress ended.
    explicit WriterFixture(std::vector<Segment> plan)
        : fs(platform::system_file_system()),
          table(std::make_shared<SegmentTable>(plan)),
          sink(std::make_shared<FakeSink>()) {
        // The file goes through a FaultFileSystem, so tests can arm it to fail a chosen sync or
        // write.
        file = fs.create_new(sandbox / "file.quillo-part").value();
        for (const Segment& s : plan) {
            cursors.push_back(s.durable_offset);
        }
    }

    // Checkpoints fall due after 2s or after 8 MiB written since the last one. A test changes its
    // own copy of the state when it needs other limits.
    SegmentWriterState state() {
        SegmentWriterState s;
        s.cursors = cursors;
        s.checkpoint_interval = 2s;
        s.checkpoint_bytes = 8 * MiB;
        s.table = table;
        s.sink = sink;
        s.clock = &clock;
        return s;
    }
    // A second handle on the same file, for writers that take ownership of their file.
    std::unique_ptr<platform::File> duplicate() { return file->duplicate().value(); }
    std::string contents() const { return sandbox.read_file("file.quillo-part"); }

    test::Sandbox sandbox;
    platform::FaultFileSystem fs;
    std::unique_ptr<platform::File> file;
    std::shared_ptr<SegmentTable> table;
    std::shared_ptr<FakeSink> sink;
    std::vector<std::uint64_t> cursors;
    base::FakeClock clock;
};

TEST(SegmentedWriter, CursorRules) {
    struct Case {
        const char* name;
        std::vector<Segment> plan;
        WriterMessage message;
        const char* error;  // nullptr: accepted
    };
    const std::vector<Segment> resumed{{0, 100, 40}, {100, 200, 100}};
    // A write must begin at the segment's cursor and end no later than the segment's end: 40 + 60
    // = 100 passes and 40 + 61 fails. The segment index must be below the table's length. The last
    // case tests an offset plus length that wraps past the largest u64: it is refused, not treated
    // as a small end.
    const Case cases[] = {
        {"at the resumed cursor", resumed, message(0, 40, 10), nullptr},
        {"at the segment's start instead of its cursor", resumed, message(0, 0, 10),
         "write outside the segment's owned range"},
        {"ends exactly at the end", resumed, message(0, 40, 60), nullptr},
        {"ends one byte past the end", resumed, message(0, 40, 61),
         "write outside the segment's owned range"},
        {"zero bytes at the cursor", resumed, message(1, 100, 0), nullptr},
        {"ahead of the cursor", resumed, message(1, 101, 1),
         "write outside the segment's owned range"},
        {"segment equal to the table's length", resumed, message(2, 200, 1), "unknown segment"},
        {"offset plus length overflows",
         {{0, ~std::uint64_t{0}, ~std::uint64_t{0} - 1}},
         message(0, ~std::uint64_t{0} - 1, 2),
         "write outside the segment's owned range"},
    };
    for (const Case& c : cases) {
        WriterFixture f(c.plan);
        SegmentedWriter writer(*f.file, f.state());
        const auto result = writer.write(c.message);
        if (c.error) {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message, c.error) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
        }
        // No case reaches 8 MiB or the 2s interval, so no checkpoint is due.
        EXPECT_TRUE(f.sink->checkpoints().empty()) << c.name;
    }
}

TEST(SegmentedWriter, SplitWhileStreaming) {
    WriterFixture f({{0, 100, 0}});
    SegmentedWriter writer(*f.file, f.state());
    ASSERT_TRUE(writer.write(message(0, 0, 10)));
    // The table's received position is still 0, so the split is at 50.
    ASSERT_EQ(f.table->split_largest(1), (RangeAssignment{1, 50}));
    // Up to the new end is fine, past it is not; the split-off entry starts at the split point.
    EXPECT_FALSE(writer.write(message(0, 10, 41)));
    ASSERT_TRUE(writer.write(message(0, 10, 40)));
    EXPECT_FALSE(writer.write(message(1, 49, 2)));
    ASSERT_TRUE(writer.write(message(1, 50, 5)));
    // Segment 0's cursor stops at the new end, and the split-off entry's cursor moves on from 50
    // to 55.
    EXPECT_EQ(writer.cursors(), (std::vector<std::uint64_t>{50, 55}));
}

TEST(SegmentedWriter, CheckpointsAtExactlyTheByteCountAndTheInterval) {
    WriterFixture f({{0, 32 * MiB, 0}});
    SegmentedWriter writer(*f.file, f.state());
    // Checkpoints run on their own thread; settle() waits for the ones handed over.
    auto write = [&](WriterMessage m) { return writer.write(m) && writer.settle(); };
    ASSERT_TRUE(write(message(0, 0, 8 * MiB - 1)));
    EXPECT_EQ(f.sink->checkpoints().size(), 0u);
    // The byte threshold counts exactly: 8 MiB − 1 bytes does not trigger it, and 1 more byte
    // does.
    ASSERT_TRUE(write(message(0, 8 * MiB - 1, 1)));  // exactly 8 MiB since the last
    ASSERT_EQ(f.sink->checkpoints().size(), 1u);
    EXPECT_EQ(f.sink->checkpoints()[0], (std::vector<Segment>{{0, 32 * MiB, 8 * MiB}}));

    // 1999ms is short of the 2s interval, and 10 more bytes are far short of 8 MiB.
    f.clock.advance(1999ms);
    ASSERT_TRUE(write(message(0, 8 * MiB, 10)));
    EXPECT_EQ(f.sink->checkpoints().size(), 1u);
    f.clock.advance(1ms);
    // Idle time alone does not checkpoint; the next write does.
    EXPECT_EQ(f.sink->checkpoints().size(), 1u);
    ASSERT_TRUE(write(message(0, 8 * MiB + 10, 10)));
    ASSERT_EQ(f.sink->checkpoints().size(), 2u);
    EXPECT_EQ(f.sink->checkpoints()[1], (std::vector<Segment>{{0, 32 * MiB, 8 * MiB + 20}}));
    // Both counters start again after a checkpoint.
    f.clock.advance(1999ms);
    // After the second checkpoint, 1999ms and 8 MiB − 1 bytes are each one short of a threshold,
    // so nothing is due.
    ASSERT_TRUE(write(message(0, 8 * MiB + 20, 8 * MiB - 1)));
    EXPECT_EQ(f.sink->checkpoints().size(), 2u);
}

// A partial file whose syncs (or writes) wait for the test, and which notes how many bytes had
// been written when each held call began.
class GatedFile final : public platform::File {
  public:
    // Syncs holds each sync_data call and Writes holds each write_all_at call. The calls that are
    // not held pass straight to the inner file.
    enum class Hold { Syncs, Writes };
    GatedFile(std::unique_ptr<platform::File> inner, Hold hold)
        : inner_(std::move(inner)), hold_(hold) {}

    platform::IoResult<void> write_all_at(std::span<const std::byte> data,
                                          std::uint64_t offset) override {
        // The gate comes before the inner write, so the bytes noted at the hold do not include
        // this call's data.
        if (hold_ == Hold::Writes) {
            wait_at_gate();
        }
        auto written = inner_->write_all_at(data, offset);
        std::lock_guard lock(mutex_);
        // The count grows by the data size after the inner write, whether or not that write
        // succeeded.
        written_ += data.size();
        return written;
    }
    platform::IoResult<std::size_t> read_at(std::span<std::byte> buffer,
                                            std::uint64_t offset) override {
        return inner_->read_at(buffer, offset);
    }
    platform::IoResult<void> sync_data() override {
        if (hold_ == Hold::Syncs) {
            wait_at_gate();
        }
        return inner_->sync_data();
    }
    platform::IoResult<std::uint64_t> length() override { return inner_->length(); }
    platform::IoResult<void> set_length(std::uint64_t length) override {
        return inner_->set_length(length);
    }
    platform::IoResult<std::unique_ptr<platform::File>> duplicate() override {
        return inner_->duplicate();
    }
    platform::IoResult<platform::FileIdentity> identity() override { return inner_->identity(); }

    // Lets the next held call through; open_all lets every one through from now on.
    void open_gate() {
        std::lock_guard lock(mutex_);
        ++opened_;
        cv_.notify_all();
    }
    // Setting the largest count lets every held call through, whatever comes later.
    void open_all() {
        std::lock_guard lock(mutex_);
        opened_ = ~std::size_t{0};
        cv_.notify_all();
    }
    // Returns false if fewer than count calls have been held after 10s, so a test fails instead of
    // hanging.
    bool wait_for_held(std::size_t count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 10s, [&] { return written_at_hold_.size() >= count; });
    }
    std::vector<std::uint64_t> written_at_hold() {
        std::lock_guard lock(mutex_);
        return written_at_hold_;
    }

  private:
    // Each held call notes the bytes written so far, wakes wait_for_held, and then waits until
    // open_gate has been called as many times as calls have been held. The nth held call therefore
    // needs the nth opening.
    void wait_at_gate() {
        std::unique_lock lock(mutex_);
        written_at_hold_.push_back(written_);
        cv_.notify_all();
        cv_.wait(lock, [&] { return opened_ >= written_at_hold_.size(); });
    }

    std::unique_ptr<platform::File> inner_;
    const Hold hold_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t written_ = 0;
    std::vector<std::uint64_t> written_at_hold_;
    std::size_t opened_ = 0;
};

// Writes must keep going while a checkpoint's sync is held. A checkpoint may claim only the bytes
// written when its sync began.
TEST(SegmentedWriter, WritesGoOnDuringASyncAndACheckpointClaimsOnlyWhatWasWrittenBeforeIt) {
    WriterFixture f({{0, 8 * MiB, 0}});
    GatedFile file(f.duplicate(), GatedFile::Hold::Syncs);
    SegmentWriterState state = f.state();
    // A 1 MiB threshold makes every write below hand over a checkpoint.
    state.checkpoint_bytes = MiB;
    SegmentedWriter writer(file, std::move(state));
    ASSERT_TRUE(writer.write(message(0, 0, MiB)));  // hands over a checkpoint at 1 MiB
    ASSERT_TRUE(file.wait_for_held(1));
    // The sync is held; the writer is not.
    for (std::uint64_t at = MiB; at < 4 * MiB; at += MiB) {
        ASSERT_TRUE(writer.write(message(0, at, MiB)));
    }
    // The sink gets nothing before the held sync has finished, so progress is never recorded ahead
    // of durable data.
    EXPECT_TRUE(f.sink->checkpoints().empty());
    file.open_gate();
    // The three checkpoints due meanwhile became one, with the cursor of the last.
    ASSERT_TRUE(file.wait_for_held(2));
    // The merged checkpoint's sync was held when 4 MiB had been written, which matches the cursor
    // it records.
    file.open_gate();
    ASSERT_TRUE(writer.settle());
    const auto checkpoints = f.sink->checkpoints();
    ASSERT_EQ(checkpoints.size(), 2u);
    EXPECT_EQ(checkpoints[0], (std::vector<Segment>{{0, 8 * MiB, MiB}}));
    EXPECT_EQ(checkpoints[1], (std::vector<Segment>{{0, 8 * MiB, 4 * MiB}}));
    // The durability rule: no checkpoint claims more than was written when its sync began.
    const std::vector<std::uint64_t> synced = file.written_at_hold();
    for (std::size_t i = 0; i < checkpoints.size(); ++i) {
        EXPECT_LE(checkpoints[i][0].durable_offset, synced[i]) << i;
    }
    file.open_all();
    ASSERT_TRUE(writer.finish());
    // finish checkpoints again, and nothing was written since the last one, so the cursor is still
    // 4 MiB.
    EXPECT_EQ(f.sink->checkpoints().back(), (std::vector<Segment>{{0, 8 * MiB, 4 * MiB}}));
}

TEST(SegmentedWriter, CheckpointRowsCoverSplitOffEntriesTheWriterHasNotSeen) {
    WriterFixture f({{0, 8 * MiB, 2 * MiB}});
    SegmentedWriter writer(*f.file, f.state());
    // The received position is 2 MiB, so the rest [2, 8) MiB splits at its middle, 5 MiB. The new
    // entry's durable_offset is its own start.
    ASSERT_TRUE(f.table->split_largest(MiB));  // [0, 5 MiB) and [5 MiB, 8 MiB)
    // finish writes a row for each table entry, including the one that no write has touched.
    ASSERT_TRUE(writer.finish());
    ASSERT_EQ(f.sink->checkpoints().size(), 1u);
    EXPECT_EQ(f.sink->checkpoints()[0],
              (std::vector<Segment>{{0, 5 * MiB, 2 * MiB}, {5 * MiB, 8 * MiB, 5 * MiB}}));
}

TEST(SegmentedWriter, SyncFailureRecordsNothingAndStopsTheWriter) {
    WriterFixture f({{0, 32 * MiB, 0}});
    // The first sync fails with EIO, which is errno 5 here, and so "(os error 5)" appears in the
    // text.
    f.fs.arm(platform::FaultOp::Sync, {.nth = 1, .errnum = EIO});
    auto file = f.fs.open_existing(f.sandbox / "file.quillo-part").value();
    SegmentedWriter writer(*file, f.state());
    // The checkpoint runs beside the writer: its failure shows once it has run, and from then
    // on every write and the end fail with it.
    ASSERT_TRUE(writer.write(message(0, 0, 8 * MiB)));
    const auto result = writer.settle();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("(os error 5)"), std::string::npos)
        << result.error().message;
    // After the failure, later writes return the same error text.
    const auto next = writer.write(message(0, 8 * MiB, 1));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message, result.error().message);
    EXPECT_FALSE(writer.finish());
    // The sync failed before the sink was called, so no progress is persisted.
    EXPECT_TRUE(f.sink->checkpoints().empty());
}

// The checkpoint after the file left its path records nothing more and stops the writer with a
// text that names what is gone; a file still in place checkpoints as before.
TEST(SegmentedWriter, ACheckpointFindsThePartialFileGoneAndStopsTheWriterNamingIt) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& file)> change;
        std::function<std::string(const fs::path& folder, const fs::path& file)> error;  // "": none
    };
    // Each expected text tells a missing file from a missing folder, and both from a different
    // file now at the path. An empty text means the checkpoint must succeed.
    const Case cases[] = {
        {"left in place", [](const fs::path&, const fs::path&) {},
         [](const fs::path&, const fs::path&) { return std::string(); }},
        {"deleted", [](const fs::path&, const fs::path& file) { fs::remove(file); },
         [](const fs::path&, const fs::path& file) {
             return "the partial file was deleted or moved: " + file.string();
         }},
        {"deleted with its folder",
         [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); },
         [](const fs::path& folder, const fs::path&) {
             return "the download folder was deleted or moved: " + folder.string();
         }},
        {"moved away with its folder",
         [](const fs::path& folder, const fs::path&) {
             fs::rename(folder, folder.string() + "-old");
         },
         [](const fs::path& folder, const fs::path&) {
             return "the download folder was deleted or moved: " + folder.string();
         }},
        {"replaced by another file",
         [](const fs::path&, const fs::path& file) {
             fs::remove(file);
             std::ofstream(file) << "other";
         },
         [](const fs::path&, const fs::path& file) {
             return "the partial file was replaced by another file: " + file.string();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::Sandbox sandbox;
        const fs::path folder = sandbox / "dl";
        fs::create_directories(folder);
        const fs::path path = folder / "f.bin.1.quillo-part";
        auto file = platform::system_file_system().create_new(path).value();
        base::FakeClock clock;
        auto sink = std::make_shared<FakeSink>();
        SegmentWriterState state;
        state.cursors = {0};
        // A 10-byte threshold makes each 10-byte write hand over one checkpoint. location lets the
        // checkpoint look at the path on disk.
        state.checkpoint_bytes = 10;
        state.table = std::make_shared<SegmentTable>(std::vector<Segment>{{0, 100, 0}});
        state.sink = sink;
        state.clock = &clock;
        state.location = {path, &platform::system_file_system()};
        SegmentedWriter writer(*file, std::move(state));
        ASSERT_TRUE(writer.write(message(0, 0, 10)));
        ASSERT_TRUE(writer.settle());

        c.change(folder, path);
        // The write itself succeeds, and the change is found by the checkpoint it hands over.
        ASSERT_TRUE(writer.write(message(0, 10, 10)));
        const auto settled = writer.settle();
        const std::string expected = c.error(folder, path);
        if (expected.empty()) {
            EXPECT_TRUE(settled);
            EXPECT_EQ(sink->checkpoints().size(), 2u);
            continue;
        }
        ASSERT_FALSE(settled);
        EXPECT_EQ(settled.error().message, expected);
        // Only the checkpoint from before the change was persisted.
        EXPECT_EQ(sink->checkpoints().size(), 1u);
        const auto next = writer.write(message(0, 20, 10));
        ASSERT_FALSE(next);
        EXPECT_EQ(next.error().message, expected);
    }
}

// The thread around the writer.

TEST(WriterThread, SegmentedWritesLandAndTheEndCheckpoints) {
    WriterFixture f({{0, 6, 0}, {6, 12, 6}});
    // The second argument to spawn_writer bounds the channel in messages. The state makes the
    // thread a segmented writer.
    auto handle = spawn_writer(f.duplicate(), 256, f.state());
    ASSERT_TRUE(handle);
    {
        WriterSender a = writer_sender(*handle);
        WriterSender b = writer_sender(*handle);
        // The order of sends across the two segments does not matter: each one is checked against
        // its own segment's cursor.
        ASSERT_TRUE(b.send(message(1, 6, 6, 'b'), {}));
        ASSERT_TRUE(a.send(message(0, 0, 3, 'a'), {}));
        ASSERT_TRUE(a.send(message(0, 3, 3, 'A'), {}));
    }
    EXPECT_TRUE(finish_writer(*handle));
    EXPECT_EQ(f.contents(), "aaaAAAbbbbbb");
    ASSERT_EQ(f.sink->checkpoints().size(), 1u);
    // Both cursors reached their segments' ends, and finish records them in one checkpoint.
    EXPECT_EQ(f.sink->checkpoints()[0], (std::vector<Segment>{{0, 6, 6}, {6, 12, 12}}));
}

TEST(WriterThread, ClosedBeforeAnyMessageStillCheckpointsTheTable) {
    WriterFixture f({{0, 10, 4}, {10, 20, 10}});
    auto handle = spawn_writer(f.duplicate(), 1, f.state());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(finish_writer(*handle));
    ASSERT_EQ(f.sink->checkpoints().size(), 1u);
    // The rows come back unchanged, because the cursors never moved.
    EXPECT_EQ(f.sink->checkpoints()[0], (std::vector<Segment>{{0, 10, 4}, {10, 20, 10}}));
}

TEST(WriterThread, SingleStreamWritesAtOffsetsAndNeverCheckpoints) {
    WriterFixture f({});
    // Without a writer state there are no segments, cursor checks or checkpoints. Segment 7 is
    // accepted although the plan is empty.
    auto handle = spawn_writer(f.duplicate(), 2, std::nullopt);
    ASSERT_TRUE(handle);
    {
        WriterSender sender = writer_sender(*handle);
        for (std::uint64_t i = 0; i < 10; ++i) {
            ASSERT_TRUE(sender.send(message(7, i * 3, 3, static_cast<char>('0' + i)), {}));
        }
    }
    EXPECT_TRUE(finish_writer(*handle));
    EXPECT_EQ(f.contents(), "000111222333444555666777888999");
    EXPECT_TRUE(f.sink->checkpoints().empty());
}

TEST(WriterThread, WrittenBuffersComeBackEmptyForTheNextChunks) {
    WriterFixture f({});
    auto handle = spawn_writer(f.duplicate(), 2, std::nullopt);
    ASSERT_TRUE(handle);
    {
        WriterSender sender = writer_sender(*handle);
        // Before any buffer comes back, the spare is a new string without memory of its own.
        EXPECT_EQ(sender.spare_buffer().capacity(), std::string().capacity());
        WriterMessage sent = message(0, 0, 100'000, 'a');
        const char* buffer = sent.data.data();
        ASSERT_TRUE(sender.send(std::move(sent), {}));
        std::string spare;
        // The buffer returns from the writer's thread, so the test polls until a spare with real
        // capacity appears.
        EXPECT_TRUE(test::wait_for([&] {
            spare = sender.spare_buffer();
            return spare.capacity() > std::string().capacity();
        }));
        // The same allocation comes back, emptied, which saves a new allocation for the next
        // chunk.
        EXPECT_EQ(spare.data(), buffer);
        EXPECT_TRUE(spare.empty());
    }
    EXPECT_TRUE(finish_writer(*handle));
    EXPECT_EQ(f.contents(), std::string(100'000, 'a'));
}

TEST(BufferPool, KeepsAtMostItsCountOfEmptiedBuffers) {
    BufferPool pool(2);
    // Three buffers with memory are given to a pool of two, so one is not kept.
    for (std::size_t size : {10'000, 20'000, 30'000}) {
        pool.give(std::string(size, 'x'));
    }
    pool.give(std::string("short"));  // no memory of its own: not kept
    std::string first = pool.take();
    std::string second = pool.take();
    EXPECT_TRUE(first.empty());
    EXPECT_GE(first.capacity(), 20'000u);
    EXPECT_GE(second.capacity(), 10'000u);
    // Once the kept buffers are used up, take returns a new string without memory.
    EXPECT_EQ(pool.take().capacity(), std::string().capacity());
}

TEST(WriterThread, AfterAFailureSendsFailAndFinishReturnsTheWritersError) {
    struct Case {
        const char* name;
        // Count_ marks the case in which the sink fails instead of the file system.
        platform::FaultOp op;  // Count_: the sink fails instead
        const char* error_part;
    };
    const Case cases[] = {
        {"write fails", platform::FaultOp::Write, "(os error 28)"},
        {"sync fails", platform::FaultOp::Sync, "(os error 28)"},
        {"sink fails", platform::FaultOp::Count_, "database is locked"},
    };
    for (const Case& c : cases) {
        WriterFixture f({{0, 1024 * MiB, 0}});
        if (c.op == platform::FaultOp::Count_) {
            f.sink->fail_from_now();
        } else {
            // ENOSPC is errno 28 here, and so "(os error 28)" appears in the error.
            f.fs.arm(c.op, {.nth = 1, .errnum = ENOSPC});
        }
        auto file = f.fs.open_existing(f.sandbox / "file.quillo-part").value();
        SegmentWriterState state = f.state();
        // Checkpoints fall due every 256 KiB, that is every four 64 KiB messages, so a failing
        // sync or sink shows early.
        state.checkpoint_bytes = 256 * 1024;
        auto handle = spawn_writer(std::move(file), 4, std::move(state));
        ASSERT_TRUE(handle) << c.name;
        WriterSender sender = writer_sender(*handle);
        // The writer stops at its first write, or at the first write after its first checkpoint
        // failed beside it; the sends after that must fail rather than block on a full channel.
        // Small pieces: the writer gets far less than the plan before the failure shows.
        std::uint64_t offset = 0;
        std::expected<void, DownloadError> sent;
        // 16384 sends of 64 KiB cover the whole 1 GiB plan. The loop stops at the first send that
        // fails.
        for (int i = 0; i < 16384 && sent; ++i) {
            sent = sender.send(message(0, offset, 64 * 1024), {});
            offset += 64 * 1024;
        }
        ASSERT_FALSE(sent) << c.name;
        // A send only reports that the writer has stopped. The cause is given by finish_writer.
        EXPECT_EQ(sent.error(), DownloadError(IoError{"writer stopped"})) << c.name;
        EXPECT_FALSE(sender.send(message(0, offset, 1), {})) << c.name;
        const auto finished = finish_writer(*handle);
        ASSERT_FALSE(finished) << c.name;
        EXPECT_NE(finished.error().message.find(c.error_part), std::string::npos)
            << c.name << ": " << finished.error().message;
    }
}

TEST(WriterThread, AnExceptionOnTheThreadBecomesItsError) {
    struct ThrowingSink final : DownloadSink {
        std::expected<void, IoError> persist_plan(const DownloadPlan&) override { return {}; }
        std::expected<void, IoError> persist_progress(const std::vector<Segment>&) override {
            throw std::runtime_error("broken invariant");
        }
        std::expected<void, IoError> persist_finalizing(const std::filesystem::path&) override {
            return {};
        }
    };
    // The sink throws on its first progress call, which here is the checkpoint that finish makes.
    WriterFixture f({{0, 10, 0}});
    SegmentWriterState state = f.state();
    state.sink = std::make_shared<ThrowingSink>();
    auto handle = spawn_writer(f.duplicate(), 4, std::move(state));
    ASSERT_TRUE(handle);
    const auto finished = finish_writer(*handle);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message, "writer thread panicked");
}

TEST(WriterThread, SendWaitingOnAFullChannelIsCancellable) {
    WriterFixture f({{0, 100, 0}});
    // The file holds the writer inside its first write, so the channel fills up.
    auto file = std::make_unique<GatedFile>(f.duplicate(), GatedFile::Hold::Writes);
    GatedFile& gate = *file;
    // A channel of one message lets a single message wait while the writer is held in its first
    // write.
    auto handle = spawn_writer(std::move(file), 1, f.state());
    ASSERT_TRUE(handle);
    std::optional<WriterSender> sender = writer_sender(*handle);
    ASSERT_TRUE(sender->send(message(0, 0, 1), {}));  // the writer takes it and blocks
    ASSERT_TRUE(gate.wait_for_held(1));
    ASSERT_TRUE(sender->send(message(0, 1, 1), {}));  // fills the channel
    std::stop_source stop;
    std::jthread canceller([&] { stop.request_stop(); });
    // This send must wait for room, so the stop requested from the other thread ends it with
    // Canceled.
    const auto sent = sender->send(message(0, 2, 1), stop.get_token());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), DownloadError(DownloadError::Canceled{}));
    gate.open_all();
    sender.reset();
    EXPECT_TRUE(finish_writer(*handle));
    // The cancelled message is never written, so the file holds only the first two bytes.
    EXPECT_EQ(f.contents(), "xx");
}

// The channel holds at most kQueuedBytes of chunks, however few messages that is; the room
// comes back as the writer writes.
TEST(WriterThread, TheQueueIsBoundInBytesNotOnlyInMessages) {
    // The channel allows 256 messages, far more than fits, so only the byte budget can block the
    // sends below.
    constexpr std::uint64_t chunk = kReceiveBuffer;
    constexpr std::uint64_t fits = kQueuedBytes / chunk;
    WriterFixture f({{0, (fits + 1) * chunk, 0}});
    auto file = std::make_unique<GatedFile>(f.duplicate(), GatedFile::Hold::Writes);
    GatedFile& gate = *file;
    auto handle = spawn_writer(std::move(file), 256, f.state());
    ASSERT_TRUE(handle);
    std::optional<WriterSender> sender = writer_sender(*handle);
    // A stopped token fails a send only when it has to wait.
    std::stop_source stopped;
    stopped.request_stop();
    // Each send has room, so the stopped token is never checked and the send succeeds.
    for (std::uint64_t i = 0; i < fits; ++i) {
        ASSERT_TRUE(sender->send(message(0, i * chunk, chunk), stopped.get_token())) << i;
    }
    ASSERT_TRUE(gate.wait_for_held(1));  // the first one is being written, its room still taken
    // The chunk being written still holds its room, so this one must wait, and its stopped token
    // cancels it.
    const auto over = sender->send(message(0, fits * chunk, chunk), stopped.get_token());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), DownloadError(DownloadError::Canceled{}));
    gate.open_all();
    // Once the writes have gone through, their room is given back, and an uncancelled send passes.
    EXPECT_TRUE(sender->send(message(0, fits * chunk, chunk), {}));
    sender.reset();
    EXPECT_TRUE(finish_writer(*handle));
    EXPECT_EQ(f.contents().size(), (fits + 1) * chunk);
}

TEST(QueuedBytes, RoomIsTakenGivenBackAndRefusedOnceClosed) {
    QueuedBytes bytes(100);
    std::stop_source stopped;
    stopped.request_stop();
    // 60 + 40 fills the budget of 100, so the next byte would have to wait.
    EXPECT_EQ(bytes.take(60, {}), QueuedBytes::Taken::Yes);
    EXPECT_EQ(bytes.take(40, {}), QueuedBytes::Taken::Yes);
    EXPECT_EQ(bytes.take(1, stopped.get_token()), QueuedBytes::Taken::Canceled);
    bytes.give_back(100);
    // More than the whole budget passes alone, once nothing else is queued.
    EXPECT_EQ(bytes.take(250, {}), QueuedBytes::Taken::Yes);
    EXPECT_EQ(bytes.take(1, stopped.get_token()), QueuedBytes::Taken::Canceled);
    // close comes from another thread, and then the waiting take returns Closed instead of
    // blocking.
    std::jthread closer([&] { bytes.close(); });
    EXPECT_EQ(bytes.take(1, {}), QueuedBytes::Taken::Closed);
}

}  // namespace
}  // namespace quillo::engine
