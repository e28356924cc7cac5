/*
 * Writes a site's cookies as a Netscape-format cookie file in a private ".tmp" folder under the
 * tools folder, and deletes such files later. write_cookie_file parses the site URL, derives the
 * cookie domain from its host, renders the Cookie header into file lines, ensures the 0700 folder
 * and creates a new 0600 file with a random name. remove_stale_cookie_files and
 * CookieFileGuard::remove delete by path, and the prefix and suffix here decide which names in the
 * folder count as cookie files.
 */
#include "desktop/media/cookie_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/os_error.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "net/url.h"

namespace quillo::desktop::media {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view cookie_prefix = "cookies-";
constexpr std::string_view cookie_suffix = ".txt";

// Counts non-empty dot-separated labels, so "a..b." gives 2 and "" gives 0.
std::size_t label_count(std::string_view host) {
    std::size_t labels = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = host.find('.', start);
        const std::size_t end = dot == std::string_view::npos ? host.size() : dot;
        labels += end > start ? 1 : 0;
        if (dot == std::string_view::npos) {
            return labels;
        }
        start = dot + 1;
    }
}

void strip_leading(std::string_view& host, std::string_view label) {
    while (host.starts_with(label) && label_count(host.substr(label.size())) >= 2) {
        host.remove_prefix(label.size());
    }
}

// Requires something between prefix and suffix, so "cookies-.txt" does not match.
bool is_cookie_file_name(std::string_view name) {
    return name.size() > cookie_prefix.size() + cookie_suffix.size() &&
           name.starts_with(cookie_prefix) && name.ends_with(cookie_suffix);
}

// ".tmp" as a private folder of ours: made 0700, or an existing real folder narrowed to it.
std::expected<void, std::string> private_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec) {
        return std::unexpected(base::os_error_text(ec.value()));
    }
    // A fresh folder gets 0700 directly; the umask can only narrow it.
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return {};
    }
    if (errno != EEXIST) {
        return std::unexpected(base::os_error_text(errno));
    }
    struct stat info {};
    // lstat rather than stat, so a symlink in the folder's place is reported as not a folder
    // instead of being followed.
    if (::lstat(folder.c_str(), &info) != 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(base::os_error_text(ENOTDIR));
    }
    // Only group and other bits are tested; when any is set, chmod resets the folder to exactly
    // 0700.
    if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    return {};
}

std::expected<void, std::string> write_new_file(const fs::path& path, std::string_view bytes) {
    // O_EXCL with O_NOFOLLOW fails if any file or link already has the name, so an existing file
    // is never written through.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(base::os_error_text(errno));
    }
    int failure = 0;
    // Retries short writes and EINTR; the first other error stops the loop.
    while (!bytes.empty() && failure == 0) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EINTR) {
            failure = errno;
        }
    }
    // A close error counts only when the writes succeeded, keeping the first errno.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    // On any failure the partly written file is removed.
    if (failure != 0) {
        ::unlink(path.c_str());
        return std::unexpected(base::os_error_text(failure));
    }
    return {};
}

}  // namespace

std::string cookie_domain(std::string_view host) {
    strip_leading(host, "www.");
    strip_leading(host, "m.");
    return "." + std::string(host);
}

std::string cookie_file_content(std::string_view domain, std::string_view cookie_header) {
    // Invalid UTF-8 is replaced before the header is split on ';'.
    const std::string header = base::utf8_lossy(cookie_header);
    std::string out = "# Netscape HTTP Cookie File\n";
    std::string_view rest = header;
    for (;;) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = base::trim_white_space(rest.substr(0, semicolon));
        const std::size_t equals = piece.find('=');
        // Pieces without '=' or with an empty name are skipped; the value may be empty.
        if (equals != std::string_view::npos && equals > 0) {
            const std::string_view name = piece.substr(0, equals);
            const std::string_view value = piece.substr(equals + 1);
            // A tab or line break would corrupt the tab-separated line format, so such cookies are
            // dropped.
            const bool breaks_line = name.find_first_of("\t\n\r") != std::string_view::npos ||
                                     value.find_first_of("\t\n\r") != std::string_view::npos;
            if (!breaks_line) {
                // Fields: domain, include subdomains, path "/", secure only, expiry 0, then name
                // and value.
                out.append(domain).append("\tTRUE\t/\tTRUE\t0\t");
                out.append(name).append("\t").append(value).append("\n");
            }
        }
        if (semicolon == std::string_view::npos) {
            return out;
        }
        rest.remove_prefix(semicolon + 1);
    }
}

std::expected<fs::path, std::string> write_cookie_file(const fs::path& tools_folder,
                                                       std::string_view site,
                                                       std::string_view cookie_header) {
    auto url = net::Url::parse(site);
    // A URL without a host cannot give a domain.
    if (!url || url->host().empty()) {
        return std::unexpected(std::string("bad site"));
    }
    const std::string content = cookie_file_content(cookie_domain(url->host()), cookie_header);
    const fs::path folder = tools_folder / ".tmp";
    if (auto made = private_folder(folder); !made) {
        return std::unexpected(made.error());
    }
    // A random v4 UUID makes the name unique, and O_EXCL below refuses any collision.
    fs::path path = folder / (std::string(cookie_prefix) + base::Uuid::random_v4().to_string() +
                              std::string(cookie_suffix));
    if (auto written = write_new_file(path, content); !written) {
        return std::unexpected(written.error());
    }
    return path;
}

void remove_stale_cookie_files(const fs::path& tools_folder) {
    std::error_code ec;
    // A missing or unreadable folder means there is nothing to remove.
    fs::directory_iterator entries(tools_folder / ".tmp", ec);
    if (ec) {
        return;
    }
    // Iteration stops at the first error; unlink failures are ignored.
    for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        if (is_cookie_file_name(entries->path().filename().native())) {
            ::unlink(entries->path().c_str());
        }
    }
}

void CookieFileGuard::remove() {
    // Clearing the path makes a second remove do nothing.
    if (!path_.empty()) {
        ::unlink(path_.c_str());
        path_.clear();
    }
}

}  // namespace quillo::desktop::media
