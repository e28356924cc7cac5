#pragma once
// What the program's command line asks for: to start without showing the window, and links to
// download. Pure functions of the argument texts (the program path first); any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quillo::desktop::shell {

inline constexpr std::string_view background_switch = "--background";

// True when any argument, the program path included, is exactly "--background".
[[nodiscard]] bool started_in_background(const std::vector<std::string>& args);

// What the program gets after its path when an update starts it again: "--background" when
// this start had it, so that a start into the tray stays there, and never a link, which this
// start has added already.
[[nodiscard]] std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

// True when the text parses as a URL (browser rules) whose scheme is "http" or "https"; the
// parser lower-cases the scheme, so "HTTPS://..." counts.
[[nodiscard]] bool is_http_link(std::string_view text);

// The arguments after the first that are http or https links, in their order and unchanged.
// Held to the limits of the window's add dialog: a link longer than its longest link is
// skipped, and only the first links up to its count are kept, so a command line cannot queue
// more at once than the window could.
[[nodiscard]] std::vector<std::string> links_in_args(const std::vector<std::string>& args);

}  // namespace quillo::desktop::shell
