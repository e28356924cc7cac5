#pragma once
// The files of our page, as the app:// scheme serves them. The program's source holds the
// embedded page build; tests hold a page of their own.
//
// THREADS. Called on the main thread, for every request of a window.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::desktop::gui {

struct Asset {
    std::string mime_type;  // "text/html", "text/javascript", "text/css", ...
    std::shared_ptr<const std::string> bytes;
};

class AssetSource {
  public:
    virtual ~AssetSource() = default;
    // The file at `path` ("/index.html", "/assets/index-1a2b.js"); none when there is none.
    virtual std::optional<Asset> find(std::string_view path) const = 0;
    // What every other path is answered with: the page's document.
    virtual Asset document() const = 0;
};

}  // namespace quillo::desktop::gui
