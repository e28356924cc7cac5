/*
 * Checks that PrefixHasher hashes the contiguous written prefix of a partial file while a
 * SegmentedWriter fills its segments, and that its final digest equals a hash of the whole file.
 * HashFixture creates the file, builds a segment table from the plan and starts a hasher that
 * reads the file through `read_fs`, which may inject faults. It then wires table, fake sink, fake
 * clock and hasher into one SegmentWriterState, with one writer cursor per segment set to that
 * segment's durable offset. The tests cover out-of-order writes, a resumed durable prefix, a split
 * segment, a restarted single stream and failing reads.
 */
#include "engine/prefix_hasher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "engine/finish.h"
#include "engine/tests/fake_sink.h"
#include "engine/writer.h"
#include "platform/fault_file_system.h"
#include "test/support/sandbox.h"
#include "engine/tests/units.h"

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;
using store::Segment;

// Bytes that differ from block to block, so that a block hashed twice or out of place shows.
std::string pattern(std::uint64_t offset, std::uint64_t length) {
    // Each byte depends only on its absolute offset, so pieces written in any order or split add
    // up to the same bytes as one pattern(0, N) call.
    std::string bytes(length, '\0');
    for (std::uint64_t i = 0; i < length; ++i) {
        const std::uint64_t at = offset + i;
        bytes[i] = static_cast<char>((at * 131 + at / 4096) & 0xff);
    }
    return bytes;
}

WriterMessage piece(std::size_t segment, std::uint64_t offset, std::uint64_t length) {
    return WriterMessage{pattern(offset, length), segment, offset};
}

// A partial file, a segmented writer on it and a hasher reading it through `fs`.
struct HashFixture {
    explicit HashFixture(std::vector<Segment> plan,
                         platform::FileSystem& read_fs = platform::system_file_system())
        : table(std::make_shared<SegmentTable>(plan)), sink(std::make_shared<FakeSink>()) {
        // The writer's file always comes from the real file system; only the hasher's reads go
        // through `read_fs`.
        file = platform::system_file_system().create_new(path()).value();
        hasher = PrefixHasher::start(read_fs.open_read(path()).value()).value();
        state.table = table;
        state.sink = sink;
        state.clock = &clock;
        state.hasher = hasher;
        for (const Segment& s : plan) {
            // Cursors start at each segment's durable offset, the third value of each plan entry.
            state.cursors.push_back(s.durable_offset);
        }
    }
    std::filesystem::path path() const { return sandbox / "file.quillo-part"; }
    FileDigest whole_file() const { return hash_file(path()).value(); }

    test::Sandbox sandbox;
    std::unique_ptr<platform::File> file;
    std::shared_ptr<SegmentTable> table;
    std::shared_ptr<FakeSink> sink;
    base::FakeClock clock;
    std::shared_ptr<PrefixHasher> hasher;
    SegmentWriterState state;
};

TEST(PrefixHasher, FollowsThePrefixWhenSegmentsFinishOutOfOrder) {
    // Three 2 MiB segments, none durable yet.
    HashFixture f({{0, 2 * MiB, 0}, {2 * MiB, 4 * MiB, 2 * MiB}, {4 * MiB, 6 * MiB, 4 * MiB}});
    SegmentedWriter writer(*f.file, f.state);
    ASSERT_TRUE(writer.write(piece(2, 4 * MiB, 2 * MiB)));
    ASSERT_TRUE(writer.write(piece(1, 2 * MiB, 2 * MiB)));
    ASSERT_TRUE(writer.write(piece(0, 0, MiB)));
    // Segments 2 and 1 are fully written, but [1 MiB, 2 MiB) is still a hole, so the hashed prefix
    // stops at 1 MiB.
    EXPECT_TRUE(test::wait_for([&] { return f.hasher->hashed() == MiB; }));
    // The first segment's end joins the prefix up with the two written before it.
    ASSERT_TRUE(writer.write(piece(0, MiB, MiB)));
    EXPECT_TRUE(test::wait_for([&] { return f.hasher->hashed() == 6 * MiB; }));
    // The writer is finished before the hasher, so the digest covers everything written.
    ASSERT_TRUE(writer.finish());
    auto digest = f.hasher->finish();
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, f.whole_file());
    EXPECT_EQ(digest->bytes, 6 * MiB);
}

TEST(PrefixHasher, ResumedDurablePrefixIsHashedOnceAtTheStart) {
    // The first run left [0, 3 MiB) durable, and some bytes after it that do not count.
    HashFixture f({{0, 2 * MiB, 2 * MiB}, {2 * MiB, 5 * MiB + 7, 3 * MiB}});
    // These 4 MiB are written straight to the file, bypassing the writer; only the durable offsets
    // (2 MiB and 3 MiB) say how much of them counts.
    const std::string earlier = pattern(0, 4 * MiB);
    ASSERT_TRUE(f.file->write_all_at(std::as_bytes(std::span(earlier)), 0));
    SegmentedWriter writer(*f.file, f.state);
    // The prefix reaches 3 MiB before anything is written through the writer, so the hasher starts
    // from the durable prefix.
    EXPECT_TRUE(test::wait_for([&] { return f.hasher->hashed() == 3 * MiB; }));
    // This overwrites the stale [3 MiB, 4 MiB) with the same pattern and extends the file to the
    // plan's end.
    ASSERT_TRUE(writer.write(piece(1, 3 * MiB, 2 * MiB + 7)));
    ASSERT_TRUE(writer.finish());
    auto digest = f.hasher->finish();
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, f.whole_file());
    // The length follows the plan's end, not the 4 MiB written earlier.
    EXPECT_EQ(digest->bytes, 5 * MiB + 7);
}

TEST(PrefixHasher, SplitOffEntryContinuesThePrefix) {
    HashFixture f({{0, 4 * MiB, 0}});
    SegmentedWriter writer(*f.file, f.state);
    ASSERT_TRUE(writer.write(piece(0, 0, MiB)));
    // The table's received position is still 0 (no worker claimed), so the split is at 2 MiB.
    ASSERT_EQ(f.table->split_largest(MiB), (RangeAssignment{1, 2 * MiB}));
    // Segment 1 is the entry created by the split; writing it before segment 0's second half
    // leaves a gap that the next write closes.
    ASSERT_TRUE(writer.write(piece(1, 2 * MiB, 2 * MiB)));
    ASSERT_TRUE(writer.write(piece(0, MiB, MiB)));
    EXPECT_TRUE(test::wait_for([&] { return f.hasher->hashed() == 4 * MiB; }));
    ASSERT_TRUE(writer.finish());
    EXPECT_EQ(f.hasher->finish().value(), f.whole_file());
}

TEST(PrefixHasher, SingleStreamStartingOverForgetsWhatWasHashed) {
    HashFixture f({});
    auto stream = [&](char fill, std::uint64_t length) {
        // An empty plan, so all data goes to segment 0 through a spawned single-stream writer that
        // shares the fixture's hasher.
        auto handle = spawn_writer(f.file->duplicate().value(), 4, std::nullopt, f.hasher);
        ASSERT_TRUE(handle);
        {
            // The sender lives in its own scope, so it is destroyed before finish_writer is
            // called.
            WriterSender sender = writer_sender(*handle);
            for (std::uint64_t at = 0; at < length; at += MiB) {
                // Pieces are 1 MiB except the last; for 2 MiB + 1 the final piece is one byte.
                WriterMessage m{std::string(std::min(MiB, length - at), fill), 0, at};
                ASSERT_TRUE(sender.send(std::move(m), {}));
            }
        }
        ASSERT_TRUE(finish_writer(*handle));
    };
    stream('a', 3 * MiB);
    EXPECT_TRUE(test::wait_for([&] { return f.hasher->hashed() == 3 * MiB; }));
    // The next attempt cuts the file and writes other bytes.
    f.hasher->restart();
    ASSERT_TRUE(f.file->set_length(0));
    stream('b', 2 * MiB + 1);
    auto digest = f.hasher->finish();
    ASSERT_TRUE(digest) << digest.error().message;
    EXPECT_EQ(*digest, f.whole_file());
    EXPECT_EQ(digest->bytes, 2 * MiB + 1);
}

TEST(PrefixHasher, ReadFailuresWhileRunning) {
    struct Case {
        const char* name;
        bool repeat;
        const char* error;  // nullptr: the digest comes out right anyway
    };
    const Case cases[] = {
        {"one failed read: the end hashes the file again", false, nullptr},
        {"the file stays unreadable", true, "(os error 5)"},
    };
    for (const Case& c : cases) {
        platform::FaultFileSystem faults;
        // Only the hasher reads through `faults`; the writer's file is unaffected.
        HashFixture f({{0, 3 * MiB, 0}}, faults);
        // The first read fails with EIO; with `repeat` every later read fails too.
        faults.arm(platform::FaultOp::Read, {.nth = 1, .errnum = EIO, .repeat = c.repeat});
        SegmentedWriter writer(*f.file, f.state);
        ASSERT_TRUE(writer.write(piece(0, 0, 3 * MiB))) << c.name;
        // Waiting for a read attempt makes the failure happen while the hasher runs, not during
        // finish.
        EXPECT_TRUE(test::wait_for([&] { return faults.calls(platform::FaultOp::Read) >= 1; }))
            << c.name;
        ASSERT_TRUE(writer.finish()) << c.name;
        auto digest = f.hasher->finish();
        if (c.error) {
            ASSERT_FALSE(digest) << c.name;
            EXPECT_NE(digest.error().message.find(c.error), std::string::npos) << c.name;
        } else {
            ASSERT_TRUE(digest) << c.name << ": " << digest.error().message;
            EXPECT_EQ(*digest, f.whole_file()) << c.name;
        }
    }
}

}  // namespace
}  // namespace quillo::engine
