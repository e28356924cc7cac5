/*
 * Matches a link's host against the domain table compiled in from the included file, either
 * exactly or as a subdomain.
 */
#include "desktop/media/video_sites.h"

#include "net/url.h"

namespace quillo::desktop::media {

namespace {
#include "desktop/media/video_sites.inc"
}  // namespace

std::span<const std::string_view> video_sites() { return video_site_domains; }

bool is_video_site(std::string_view link) {
    auto url = net::Url::parse(link);
    if (!url) return false;
    std::string_view host = url->host();
    if (host.empty()) return false;
    for (std::string_view domain : video_site_domains) {
        if (host == domain) return true;
        if (host.size() > domain.size() && host.ends_with(domain) &&
            host[host.size() - domain.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace quillo::desktop::media
