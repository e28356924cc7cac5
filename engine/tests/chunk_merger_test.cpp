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
    EXPECT_EQ(merger.add(std::string(20, 'y')), "a" + std::string(20, 'y'));
    EXPECT_EQ(merger.add("tail"), std::nullopt);
    EXPECT_EQ(merger.take_rest(), "tail");
    EXPECT_EQ(merger.take_rest(), std::nullopt);
}

}  // namespace
}  // namespace quillo::engine
