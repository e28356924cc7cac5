// The journeys' data folder before the program's first start: a fresh store whose shell
// settings are what the journey asks for, with automatic update checks off (they would look
// for the maker's feed on the internet).
//
//     quillo-journey-store DATA_FOLDER [KEY=VALUE...]
//
// Each KEY=VALUE is a shell setting (stored as "app." + KEY). Exit status 0 once written.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/shell/tests/fresh_store.h"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "quillo-journey-store: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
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
