#pragma once
// Links that are pages of video services rather than files, recognised by host. The list is
// compiled in from desktop/config/video_sites.json, the same file the page reads.

#include <span>
#include <string_view>

namespace quillo::desktop::media {

// The registered domains of the video services, lower case, in the list's order.
std::span<const std::string_view> video_sites();

// True when the link parses and its host is a listed domain or ends with "." and one. The
// scheme, port, user information, path, query and fragment play no part. Any thread.
bool is_video_site(std::string_view link);

}  // namespace quillo::desktop::media
