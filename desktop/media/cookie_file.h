#pragma once
// Browser cookies handed to one yt-dlp run as a file in the Netscape cookie-file format, in
// the tools folder's ".tmp" folder. The caller deletes the file when the run has ended.
//
// The file holds the user's sign-in, so it is made like a secret: the folder 0700, the file
// 0600 and always new (create-exclusive, never through a symbolic link, never emptied and
// reused). Files that a crash left behind are removed at the next start.
//
// Any thread; parallel calls write files of their own, told apart by a random UUID.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillo::desktop::media {

// The domain field for a host: "." and the host without its leading "www." labels, then
// without its leading "m." labels, but never down to fewer than two labels, which would hand
// the cookies to every site under a top-level domain.
std::string cookie_domain(std::string_view host);

// The whole file: the header line, then one line per usable cookie of the header, in order.
// A piece without "=", with an empty name, or with a TAB, LF or CR in its name or value is
// left out: any of those would break the file's line and field structure.
std::string cookie_file_content(std::string_view domain, std::string_view cookie_header);

// Writes the file for the site (a link or an origin; only its host counts) and answers its
// path; "bad site" when the site has no host, or the system's error text.
std::expected<std::filesystem::path, std::string> write_cookie_file(
    const std::filesystem::path& tools_folder, std::string_view site,
    std::string_view cookie_header);

// Deletes the cookie files in the tools folder's ".tmp" folder; errors are ignored.
void remove_stale_cookie_files(const std::filesystem::path& tools_folder);

// Deletes one written cookie file when it goes, whatever way the run ended; a failure to
// delete is ignored.
class CookieFileGuard {
  public:
    CookieFileGuard() = default;
    explicit CookieFileGuard(std::filesystem::path path) : path_(std::move(path)) {}
    CookieFileGuard(const CookieFileGuard&) = delete;
    CookieFileGuard& operator=(const CookieFileGuard&) = delete;
    ~CookieFileGuard() { remove(); }

    void remove();

  private:
    std::filesystem::path path_;
};

}  // namespace quillo::desktop::media
