// The journeys' data folder before the program's first start: a fresh store whose shell
// settings are what the journey asks for, with automatic update checks off (they would look
// for the maker's feed on the internet).
//
//     quillo-journey-store DATA_FOLDER [KEY=VALUE...]
//
// Each KEY=VALUE is a shell setting (stored as "app." + KEY). Exit status 0 once written.

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/manager.h"
#include "core/settings.h"

namespace {

namespace fs = std::filesystem;
using namespace quillo;

int fail(const std::string& text) {
    std::fprintf(stderr, "quillo-journey-store: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return fail("usage: quillo-journey-store DATA_FOLDER [KEY=VALUE...]");
    }
    std::vector<std::pair<std::string, std::string>> settings = {{"auto_update", "0"}};
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto equals = arg.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return fail("not KEY=VALUE: " + std::string(arg));
        }
        settings.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
    }
    const fs::path folder = argv[1];
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) {
        return fail("cannot make " + folder.string() + ": " + ec.message());
    }
    core::ManagerEnvironment env;
    auto manager = core::open_manager(folder / "quillo.db", core::ManagerConfig{}, env);
    if (!manager) {
        return fail("cannot open the store in " + folder.string());
    }
    for (const auto& [key, value] : settings) {
        if (!core::set_app_setting(**manager, key, value)) {
            return fail("cannot store " + key);
        }
    }
    return 0;
}
