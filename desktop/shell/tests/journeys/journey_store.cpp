// The journeys' data folder before the program's first start: a fresh store whose shell
// settings are what the journey asks for, with automatic update checks off (they would look
// for the maker's feed on the internet).
//
//     quillo-journey-store DATA_FOLDER [KEY=VALUE...]
//
// Each KEY=VALUE is a shell setting (stored as "app." + KEY). Exit status 0 once written.
//
// And what the store holds of each download's progress while the program is not running:
//
//     quillo-journey-store --saved DATA_FOLDER
//
// prints one JSON object, by file name: the bytes saved ("durable") and the byte ranges of the
// saved plan ("segments": start, end exclusive and how far each is saved, "durable").

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/tests/fresh_store.h"
#include "store/store.h"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "quillo-journey-store: %s\n", text.c_str());
    return 1;
}

int print_saved(const std::filesystem::path& data_folder) {
    auto store = quillo::store::open_store(data_folder / "quillo.db");
    if (!store) {
        return fail("cannot open the store in " + data_folder.string());
    }
    auto rows = (*store)->list_download_rows();
    if (!rows) {
        return fail("cannot read the downloads");
    }
    nlohmann::json saved = nlohmann::json::object();
    for (const auto& row : *rows) {
        auto plan = (*store)->load_saved_plan(row.id);
        if (!plan) {
            return fail("cannot read the plan of " + row.url);
        }
        nlohmann::json segments = nlohmann::json::array();
        if (*plan) {
            for (const auto& segment : (*plan)->segments) {
                segments.push_back({{"start", segment.start},
                                    {"end", segment.end_exclusive},
                                    {"durable", segment.durable_offset}});
            }
        }
        saved[row.name.value_or(row.url)] = {{"durable", row.durable_bytes},
                                             {"segments", std::move(segments)}};
    }
    std::printf("%s\n", saved.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--saved") {
        return print_saved(argv[2]);
    }
    if (argc < 2) {
        return fail("usage: quillo-journey-store DATA_FOLDER [KEY=VALUE...]");
    }
    std::vector<std::pair<std::string, std::string>> settings;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto equals = arg.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return fail("not KEY=VALUE: " + std::string(arg));
        }
        settings.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
    }
    const auto written = quillo::desktop::shell::testing::write_fresh_store(argv[1], settings);
    return written ? 0 : fail(written.error());
}
