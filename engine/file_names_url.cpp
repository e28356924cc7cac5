// The URL form of name_from_url_path, apart from file_names.cpp so that the text rules build
// on their own (the fuzz harness compiles them with a compiler that lacks std::expected).

#include "engine/file_names.h"
#include "net/url.h"

namespace quillo::engine {

std::optional<std::string> name_from_url_path(const net::Url& url) {
    if (!url.has_authority()) {
        return std::nullopt;
    }
    return name_from_url_path(std::string_view(url.path()));
}

}  // namespace quillo::engine
