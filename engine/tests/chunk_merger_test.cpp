#include "engine/chunk_merger.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::engine {
namespace {

using namespace std::chrono_literals;

// Chunks that follow each other quickly, as they do on a fast link.
const ChunkMerger::Time t0{};

TEST(ChunkMerger, SmallChunksBecomeOnePieceAndLargeOnesPassUncopied) {
    ChunkMerger merger(10);
    EXPECT_EQ(merger.add("abc", t0), std::nullopt);
    EXPECT_EQ(merger.add("defg", t0), std::nullopt);
    EXPECT_EQ(merger.add("hijk", t0), "abcdefghijk");
    EXPECT_EQ(merger.take_rest(), std::nullopt);

    std::string large(100, 'x');
    const char* buffer = large.data();
    auto piece = merger.add(std::move(large), t0);
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->data(), buffer);

    // Behind held bytes a large chunk is appended, so the order stays.
    EXPECT_EQ(merger.add("a", t0), std::nullopt);
    std::string appended(20, 'y');
    const char* appended_buffer = appended.data();
    EXPECT_EQ(merger.add(std::move(appended), t0), "a" + std::string(20, 'y'));
    // The appended chunk's buffer comes back, emptied, to receive into again.
    ASSERT_TRUE(merger.has_spare());
    std::string spare = merger.take_spare();
    EXPECT_TRUE(spare.empty());
    EXPECT_EQ(spare.data(), appended_buffer);
    EXPECT_FALSE(merger.has_spare());
    EXPECT_EQ(merger.add("tail", t0), std::nullopt);
    EXPECT_EQ(merger.take_rest(), "tail");
    EXPECT_EQ(merger.take_rest(), std::nullopt);
}

// A body that trickles in: what arrived goes out once it has waited, not after 64 KiB.
TEST(ChunkMerger, HeldBytesGoOutOnceTheyHaveWaited) {
    ChunkMerger merger;
    EXPECT_EQ(merger.add("a", t0), std::nullopt);
    EXPECT_EQ(merger.add("b", t0 + kMessageHold - 1ms), std::nullopt);
    EXPECT_EQ(merger.add("c", t0 + kMessageHold), "abc");
    // The wait starts again with the next held byte.
    EXPECT_EQ(merger.add("d", t0 + 1s), std::nullopt);
    EXPECT_EQ(merger.add("e", t0 + 2s), "de");
}

}  // namespace
}  // namespace quillo::engine
