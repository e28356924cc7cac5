/*
 * Builds the fixed configuration the window layer takes. Each embedded page file is copied once
 * into a shared, immutable buffer keyed by its path, the index document is picked out of that map,
 * and the served content-security policy is added. build_fixed_config turns any exception thrown
 * along the way into an error text, so the caller gets either a complete configuration or a
 * reason. main_window_spec copies the configured label, page, title and sizes into a normal
 * window's description.
 */
#include "desktop/shell/fixed_config.h"

#include <exception>
#include <map>

#include "desktop/config/config.h"
#include "desktop/config/page_files.h"

namespace quillo::desktop::shell {

namespace {

// The page's files, copied once into shared buffers the window layer hands to WebKit.
class PageAssets final : public gui::AssetSource {
  public:
    PageAssets() {
        for (const auto& file : config::page_files()) {
            files_.emplace(std::string(file.path),
                           gui::Asset{std::string(file.mime_type),
                                      std::make_shared<const std::string>(file.bytes)});
        }
        const auto& document = config::page_file_for("/index.html");
        // at() throws std::out_of_range when the document's path is not among the copied files;
        // build_fixed_config catches that and returns its text as the error.
        document_ = files_.at(std::string(document.path));
    }

    std::optional<gui::Asset> find(std::string_view path) const override {
        const auto it = files_.find(path);
        if (it == files_.end()) {
            return std::nullopt;
        }
        return it->second;
    }

    gui::Asset document() const override { return document_; }

  private:
    // std::less<> lets find look a string_view up without building a std::string first.
    std::map<std::string, gui::Asset, std::less<>> files_;
    gui::Asset document_;
};

}  // namespace

gui::WindowSpec main_window_spec() {
    const auto& window = config::main_window;
    return gui::WindowSpec{
        .label = std::string(window.label),
        .page = std::string(window.page),
        .title = std::string(window.title),
        .inner_size = {window.width, window.height},
        .min_inner_size = gui::Size{window.min_width, window.min_height},
        .kind = gui::WindowKind::normal,
    };
}

std::expected<FixedConfig, std::string> build_fixed_config() {
    try {
        FixedConfig config;
        config.assets = std::make_shared<PageAssets>();
        config.content_security_policy = config::served_content_security_policy();
        return config;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure"));
    }
}

}  // namespace quillo::desktop::shell
