#pragma once
// The page's three files as the program serves them: the document, its script and its style
// sheet, built from desktop/ui and compiled in Brotli-compressed. They are decompressed once,
// on the first call, and kept for the life of the process. Any thread.

#include <span>
#include <string_view>

namespace quillo::desktop::config {

struct PageFile {
    std::string_view path;       // "/index.html", "/assets/index-<hash>.js", ...
    std::string_view mime_type;  // with its charset, ready for a Content-Type header
    std::string_view bytes;      // decompressed
};

// The document first, then the style sheet, then the script.
std::span<const PageFile> page_files();

// The file under this path (a path of the page's own origin, starting with "/"); any other path
// is answered with the document, so the page never meets a missing file.
const PageFile& page_file_for(std::string_view path);

// The script's SHA-256 in the policy's hash-source form: 'sha256-' and 44 Base64 characters
// between single quotes, computed by the build from the script's bytes.
std::string_view script_hash_source();

}  // namespace quillo::desktop::config
