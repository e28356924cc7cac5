/*
 * Decompresses every embedded page blob with Brotli on first use into strings owned by a
 * function-local static, and hands them out as PageFile views. Path and MIME type point into the
 * generated table, and bytes point into that storage. C++ runs the static's initializer once, even
 * when first calls race. Lookups scan the list and fall back to its first entry, which the
 * decompression step requires to be the document.
 */
#include "desktop/config/page_files.h"

#include <brotli/decode.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/config/embed/page_blob.h"

namespace quillo::desktop::config {

namespace {

struct Decompressed {
    std::vector<std::string> storage;
    std::vector<PageFile> files;
};

// The blobs were made by this build and checked by its tests; one that does not decompress is a
// damaged program file, and the window cannot be drawn without it.
[[noreturn]] void damaged(std::string_view path) {
    std::fprintf(stderr, "quillo-desktop: the embedded page file %.*s is damaged\n",
                 static_cast<int>(path.size()), path.data());
    std::abort();
}

const Decompressed& decompressed() {
    static const Decompressed pages = [] {
        Decompressed out;
        // Reserving the full count keeps push_back from reallocating, so each view taken from
        // storage.back() keeps pointing at live characters; a short string keeps them inside the
        // string object itself.
        out.storage.reserve(generated::page_blob_count);
        for (std::size_t i = 0; i < generated::page_blob_count; ++i) {
            const generated::PageBlob& blob = generated::page_blobs[i];
            std::string bytes(blob.size, '\0');
            std::size_t size = bytes.size();
            auto* target = reinterpret_cast<std::uint8_t*>(bytes.data());
            // A result shorter than the recorded size counts as damage, just as a decoder error
            // does.
            if (BrotliDecoderDecompress(blob.compressed_size, blob.compressed, &size, target) !=
                    BROTLI_DECODER_RESULT_SUCCESS ||
                size != blob.size) {
                damaged(blob.path);
            }
            out.storage.push_back(std::move(bytes));
            out.files.push_back({blob.path, blob.mime_type, out.storage.back()});
        }
        // page_file_for returns front() for unknown paths, so an empty table or one not led by the
        // document aborts here instead.
        if (out.files.empty() || out.files.front().path != "/index.html") damaged("/index.html");
        return out;
    }();
    return pages;
}

}  // namespace

std::span<const PageFile> page_files() { return decompressed().files; }

const PageFile& page_file_for(std::string_view path) {
    const auto& files = decompressed().files;
    for (const PageFile& file : files) {
        if (file.path == path) return file;
    }
    return files.front();
}

std::string_view script_hash_source() { return generated::script_hash_source; }

}  // namespace quillo::desktop::config
