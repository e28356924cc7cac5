#pragma once
// Debian's caddy as a loopback HTTPS server with HTTP/1.1, HTTP/2 and HTTP/3 (QUIC) on one
// port, for tests of the HTTP/2 and HTTP/3 paths.
//
// The server serves the files of a folder the test fills, under "https://localhost:<port>/",
// bound to 127.0.0.1 and ::1 only. Its certificate comes from caddy's internal CA; the test
// trusts that CA only by passing root_ca() to the client's extra CA option. caddy runs with a
// temporary HOME (its CA and state live there, never in the user's folders), no admin
// endpoint and no attempt to install its CA anywhere. The destructor stops it.
//
//     auto caddy = CaddyServer::start(sandbox.path() / "www");
//     ASSERT_TRUE(caddy) << caddy.error();
//     options.extra_ca_file = (*caddy)->root_ca();
//     auto url = (*caddy)->url("/big.bin");

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test/support/sandbox.h"

namespace quillo::test {

struct CaddyOptions {
    // Extra routes: a request for `first` is redirected (302) to the URL `second`.
    std::vector<std::pair<std::string, std::string>> redirects;
    // Extra response header for every answer, e.g. {"Alt-Svc", "h3=\":443\""}; caddy itself
    // already advertises HTTP/3 with Alt-Svc.
    std::vector<std::pair<std::string, std::string>> headers;
    // Requests whose path matches `first` (e.g. "/slow/*") go on to the origin `second` (a
    // loopback server's "http://127.0.0.1:<port>"), and its answer comes back byte by byte as
    // it arrives, for a misbehaving server behind HTTPS.
    std::vector<std::pair<std::string, std::string>> proxies = {};
};

class CaddyServer {
  public:
    // Starts caddy serving `site_root` and waits until it answers; the error text says why
    // it could not start (with caddy's log).
    static std::expected<std::unique_ptr<CaddyServer>, std::string> start(
        const std::filesystem::path& site_root, const CaddyOptions& options = {});
    ~CaddyServer();
    CaddyServer(const CaddyServer&) = delete;
    CaddyServer& operator=(const CaddyServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string origin() const;  // "https://localhost:<port>"
    std::string url(std::string_view path) const;
    // caddy's internal root certificate (PEM).
    std::filesystem::path root_ca() const;

  private:
    CaddyServer() = default;
    Sandbox home_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quillo::test
