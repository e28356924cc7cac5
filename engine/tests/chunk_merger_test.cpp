#include "engine/chunk_merger.h"

#include <gtest/gtest.h>

#include <string>

namespace quillo::engine {
namespace {

TEST(ChunkMerger, SmallChunksBecomeOnePieceAndLargeOnesPassUncopied) {
    ChunkMerger merger(10);
    EXPECT_EQ(merger.add("abc"), std::nullopt);
    EXPECT_EQ(merger.add("defg"), std::nullopt);
    EXPECT_EQ(merger.add("hijk"), "abcdefghijk");
    EXPECT_EQ(merger.take_rest(), std::nullopt);

    std::string large(100, 'x');
    const char* buffer = large.data();
    auto piece = merger.add(std::move(large));
    ASSERT_TRUE(piece);
    EXPECT_EQ(piece->data(), buffer);

    // Behind held bytes a large chunk is appended, so the order stays.
    EXPECT_EQ(merger.add("a"), std::nullopt);
    std::string appended(20, 'y');
    const char* appended_buffer = appended.data();
    EXPECT_EQ(merger.add(std::move(appended)), "a" + std::string(20, 'y'));
    // The appended chunk's buffer comes back, emptied, to receive into again.
    ASSERT_TRUE(merger.has_spare());
    std::string spare = merger.take_spare();
    EXPECT_TRUE(spare.empty());
    EXPECT_EQ(spare.data(), appended_buffer);
    EXPECT_FALSE(merger.has_spare());
    EXPECT_EQ(merger.add("tail"), std::nullopt);
    EXPECT_EQ(merger.take_rest(), "tail");
    EXPECT_EQ(merger.take_rest(), std::nullopt);
}

}  // namespace
}  // namespace quillo::engine
