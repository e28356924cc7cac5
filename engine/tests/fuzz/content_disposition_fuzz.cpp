// Content-Disposition values and URL paths are chosen by servers. Whatever they send, the name
// that reaches the file system must stay inside the destination folder and be valid text.
// fuzz-sources: engine/file_names.cpp base/utf8.cpp

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "engine/file_names.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void check_clean(std::string_view text) {
    const std::string name = quillo::engine::clean_file_name(text);
    require(!name.empty());
    require(name != "." && name != "..");
    require(quillo::base::is_valid_utf8(name));
    require(name.size() <= quillo::engine::max_name_bytes + 1);  // + a device name's "_"
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        require(b >= 0x20 && b != 0x7F && c != '/' && c != '\\');
    }
    // Cleaning is stable, except that a cut name may end in a dot or a space, which a second
    // cleaning trims, and that a device name's "_" may take a cut name over the cap.
    const std::u32string chars = quillo::base::decode_utf8_lossy(name);
    if (chars.back() != U'.' && !quillo::base::is_white_space(chars.back()) &&
        name.size() <= quillo::engine::max_name_bytes) {
        require(quillo::engine::clean_file_name(name) == name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (const auto name = quillo::engine::file_name_from_disposition(input)) {
        check_clean(*name);
    }
    if (const auto name = quillo::engine::name_from_url_path(input)) {
        require(!name->empty());
        require(quillo::base::is_valid_utf8(*name));
        check_clean(*name);
    }
    check_clean(input);

    const std::string sanitized = quillo::engine::sanitize_file_name(input);
    require(quillo::base::decode_utf8_lossy(sanitized).size() ==
            quillo::base::decode_utf8_lossy(input).size());
    return 0;
}
