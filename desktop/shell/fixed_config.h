#pragma once
// The application's fixed configuration as the window layer takes it: the page's embedded
// files with their MIME types, and the content-security policy served with each of them.

#include <expected>
#include <memory>
#include <string>

#include "desktop/gui/assets.h"
#include "desktop/gui/gui.h"

namespace quillo::desktop::shell {

struct FixedConfig {
    std::shared_ptr<const gui::AssetSource> assets;
    std::string content_security_policy;
};

// The configured main window, made hidden.
[[nodiscard]] gui::WindowSpec main_window_spec();

// Unpacks the embedded page (its first use decompresses it) and builds the policy. Meant for
// the start-up thread; an error names what failed.
[[nodiscard]] std::expected<FixedConfig, std::string> build_fixed_config();

}  // namespace quillo::desktop::shell
