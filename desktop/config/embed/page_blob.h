#pragma once
// Internal: what the page's build generator writes, and what page_files.cpp decompresses.

#include <cstddef>
#include <string_view>

namespace quillo::desktop::config::generated {

struct PageBlob {
    std::string_view path;
    std::string_view mime_type;
    const unsigned char* compressed;
    std::size_t compressed_size;
    std::size_t size;  // decompressed
};

extern const PageBlob page_blobs[];
extern const std::size_t page_blob_count;
extern const std::string_view script_hash_source;

}  // namespace quillo::desktop::config::generated
