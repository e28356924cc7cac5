/*
 * Tests three parts of media support: recognizing links to video sites by their host, keeping
 * video cookie headers per origin for a limited time, and deciding whether the tools are
 * installed. The cookie test drives a Media object on a fake clock, so expiry can be checked to
 * the millisecond. The tools test builds folder layouts in a sandbox and checks which of them
 * count as installed.
 */
#include "desktop/media/media.h"

#include <gtest/gtest.h>

#include "desktop/media/video_sites.h"
#include "test/support/sandbox.h"

namespace quillo::desktop::media {
namespace {

using namespace std::chrono_literals;

TEST(VideoSites, HostRecognition) {
    struct Case {
        const char* link;
        bool expected;
    };
    // Subdomains at any depth, any letter case, user info, ports and non-web schemes all still
    // match. A look-alike name, a trailing dot, a site named only in the query, an IP address, a
    // mail link and a link without a scheme do not.
    const Case cases[] = {
        {"https://youtube.com/watch?v=1", true},
        {"https://www.youtube.com/watch?v=1", true},
        {"https://m.youtube.com/watch?v=1", true},
        {"https://a.b.c.vimeo.com/1", true},
        {"https://WWW.YouTube.COM/x", true},
        {"http://user:pw@vimeo.com:8080/1", true},
        {"ftp://vimeo.com/file", true},
        {"https://notyoutube.com/watch", false},
        {"https://youtube.com.evil.example/watch", false},
        {"https://youtube.com./watch", false},
        {"https://evil.example/?u=https://youtube.com/", false},
        {"https://203.0.113.7/video", false},
        {"mailto:someone@youtube.com", false},
        {"youtube.com/watch", false},
        {"not a link", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_video_site(c.link), c.expected) << c.link;
    EXPECT_EQ(video_sites().size(), 19u);
    for (auto domain : video_sites()) {
        EXPECT_TRUE(is_video_site("https://" + std::string(domain) + "/")) << domain;
    }
}

TEST(Media, CookiesAreKeptPerOriginForHalfAnHour) {
    base::FakeClock clock;
    Media media(std::nullopt, clock);
    // Cookies are keyed by origin. Path, query and fragment are ignored, and the default port 443
    // written out counts as the same origin, while another scheme, host or port does not.
    remember_video_cookies(media, "https://www.example.com/watch?v=1", "sid=1");

    EXPECT_EQ(lookup_video_cookies(media, "https://www.example.com/other#x"), "sid=1");
    EXPECT_EQ(lookup_video_cookies(media, "https://www.example.com:443/"), "sid=1");
    EXPECT_EQ(lookup_video_cookies(media, "http://www.example.com/watch?v=1"), std::nullopt);
    EXPECT_EQ(lookup_video_cookies(media, "https://m.example.com/watch?v=1"), std::nullopt);
    EXPECT_EQ(lookup_video_cookies(media, "https://www.example.com:8443/"), std::nullopt);
    EXPECT_EQ(lookup_video_cookies(media, "not a link"), std::nullopt);

    // The lifetime is 1,800,000 ms: at 1,799,900 ms the header is still there, and 100 ms later,
    // at exactly half an hour, it is gone.
    clock.advance(1799900ms);
    EXPECT_EQ(lookup_video_cookies(media, "https://www.example.com/"), "sid=1");
    clock.advance(100ms);
    EXPECT_EQ(lookup_video_cookies(media, "https://www.example.com/"), std::nullopt);

    // Remembering again replaces the header and starts the lifetime over.
    remember_video_cookies(media, "https://www.example.com/", "sid=2");
    clock.advance(1000s);
    EXPECT_EQ(lookup_video_cookies(media, "https://www.example.com/"), "sid=2");
    // A link that cannot be parsed is ignored and leaves the stored header alone.
    remember_video_cookies(media, "::", "ignored");
    EXPECT_EQ(lookup_video_cookies(media, "https://www.example.com/"), "sid=2");
}

TEST(Media, ToolsInstalledNeedsBothProgramsAsFiles) {
    test::Sandbox box;
    auto media = new_media_state(box.path());
    ASSERT_TRUE(media->tools_folder().has_value());
    EXPECT_EQ(*media->tools_folder(), box / "tools");
    EXPECT_FALSE(tools_installed(*media));

    // ffmpeg alone is not enough, and a folder named yt-dlp does not count as the program; only a
    // regular file does.
    box.write_file("tools/ffmpeg/ffmpeg", "");
    EXPECT_FALSE(tools_installed(*media));
    std::filesystem::create_directories(box / "tools" / "yt-dlp");
    EXPECT_FALSE(tools_installed(*media));
    std::filesystem::remove(box / "tools" / "yt-dlp");
    box.write_file("tools/yt-dlp", "");
    EXPECT_TRUE(tools_installed(*media));

    // Without a private data folder there is no tools folder at all.
    auto homeless = new_media_state(std::nullopt);
    EXPECT_FALSE(homeless->tools_folder().has_value());
    EXPECT_FALSE(tools_installed(*homeless));
}

}  // namespace
}  // namespace quillo::desktop::media
