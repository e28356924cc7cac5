/*
 * Reads the background switch and the http(s) links out of the argument vector.
 */
#include "desktop/shell/command_line.h"

#include <algorithm>

#include "desktop/commands/downloads.h"
#include "net/url.h"

namespace quillo::desktop::shell {

bool started_in_background(const std::vector<std::string>& args) {
    return std::ranges::find(args, background_switch) != args.end();
}

std::vector<std::string> restart_arguments(const std::vector<std::string>& args) {
    if (started_in_background(args)) {
        // Only the switch is carried over, whatever else this start had.
        return {std::string(background_switch)};
    }
    return {};
}

bool is_http_link(std::string_view text) {
    const auto url = net::Url::parse(text);
    return url && (url->scheme() == "http" || url->scheme() == "https");
}

std::vector<std::string> links_in_args(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    // The loop starts at 1 to skip the program path, and it ends as soon as max_links_per_add
    // links are kept, so later arguments are not parsed.
    for (std::size_t i = 1; i < args.size() && links.size() < commands::max_links_per_add; ++i) {
        if (args[i].size() <= commands::max_link_bytes && is_http_link(args[i])) {
            links.push_back(args[i]);
        }
    }
    return links;
}

}  // namespace quillo::desktop::shell
