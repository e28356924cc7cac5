/*
 * Starts caddy as a loopback HTTPS server and stops it again. start picks two free ports and
 * writes a Caddyfile built from CaddyOptions into the server's temporary home. It then launches
 * caddy through start_logged, with its environment pointed at that home, and polls until the child
 * exits or a TLS handshake succeeds. The object keeps the child's pid for the destructor, which
 * sends SIGTERM and falls back to SIGKILL. origin, url and root_ca only derive text and paths from
 * the port and the home.
 */
#include "test/support/caddy_server.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "test/support/logged_child.h"

namespace quillo::test {

namespace {

// A port that is free for TCP and UDP on 127.0.0.1 right now.
std::optional<std::uint16_t> free_port() {
    // Binding to port 0 lets the kernel choose a TCP port, and getsockname reads it back. The same
    // number must also bind for UDP, since caddy serves HTTP/3 over QUIC on it. Both sockets are
    // closed before returning, so the port is known to be free only at that moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            getsockname(tcp, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            if (tcp >= 0) {
                close(tcp);
            }
            continue;
        }
        int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // addr now holds the port chosen for TCP, so this binds UDP to that same port.
        bool udp_free = udp >= 0 && bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        if (udp >= 0) {
            close(udp);
        }
        close(tcp);
        if (udp_free) {
            return ntohs(addr.sin_port);
        }
    }
    return std::nullopt;
}

// caddy listens before its certificate is issued and refuses handshakes until then, so only
// a completed TLS handshake (certificate not checked) says that it serves.
bool completes_tls_handshake(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        gnutls_certificate_credentials_t credentials = nullptr;
        gnutls_session_t session = nullptr;
        gnutls_certificate_allocate_credentials(&credentials);
        gnutls_init(&session, GNUTLS_CLIENT);
        gnutls_set_default_priority(session);
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
        // The SNI name matches the "localhost" site address in the Caddyfile; 9 is its length.
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, "localhost", 9);
        gnutls_transport_set_int(session, fd);
        gnutls_handshake_set_timeout(session, 5000);
        int rc = 0;
        // Non-fatal results such as GNUTLS_E_AGAIN retry; a fatal one or the five-second timeout
        // leaves rc below zero.
        do {
            rc = gnutls_handshake(session);
        } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
        ok = rc >= 0;
        if (ok) {
            // Only the write side is shut, so the probe does not wait for caddy's reply.
            gnutls_bye(session, GNUTLS_SHUT_WR);
        }
        gnutls_deinit(session);
        gnutls_certificate_free_credentials(credentials);
    }
    close(fd);
    return ok;
}

std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Escapes quotes and backslashes so that a value stays one Caddyfile token: a"b becomes "a\"b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::expected<std::unique_ptr<CaddyServer>, std::string> CaddyServer::start(
    const std::filesystem::path& site_root, const CaddyOptions& options) {
    std::unique_ptr<CaddyServer> server(new CaddyServer());
    auto port = free_port();
    auto http_port = free_port();
    // Each port's sockets close before the next call, so both calls can return the same port; up
    // to ten retries look for a different HTTP port.
    for (int i = 0; i < 10 && http_port == port; ++i) {
        http_port = free_port();
    }
    // The HTTPS site and the plain HTTP listener each bind their own port, so the two must differ.
    if (!port || !http_port || http_port == port) {
        return std::unexpected("no free port");
    }
    server->port_ = *port;
    const std::filesystem::path home = server->home_.path();

    std::ostringstream config;
    // http_port moves caddy's plain HTTP listener off the default port 80 onto the second free
    // port. disable_redirects stops it from redirecting HTTP to HTTPS.
    config << "{\n"
           << "\tadmin off\n"
           << "\tskip_install_trust\n"
           << "\tlocal_certs\n"
           << "\tauto_https disable_redirects\n"
           << "\thttp_port " << *http_port << "\n"
           << "\tservers {\n\t\tprotocols h1 h2 h3\n\t}\n"
           << "}\n"
           << "https://localhost:" << *port << " {\n"
           << "\tbind 127.0.0.1 [::1]\n"
           << "\ttls internal\n";
    for (const auto& [from, to] : options.redirects) {
        config << "\tredir " << from << " " << quoted(to) << " 302\n";
    }
    for (const auto& [name, value] : options.headers) {
        config << "\theader " << name << " " << quoted(value) << "\n";
    }
    for (const auto& [match, origin] : options.proxies) {
        // flush_interval -1 turns off caddy's response buffering for this proxy.
        config << "\treverse_proxy " << match << " " << origin << " {\n"
               << "\t\tflush_interval -1\n"
               << "\t}\n";
    }
    config << "\troot * " << quoted(site_root.string()) << "\n"
           << "\tfile_server\n"
           << "}\n";
    const std::filesystem::path caddyfile = home / "Caddyfile";
    const std::filesystem::path log = home / "caddy.log";
    // The temporary stream is flushed and closed at the end of this statement, before caddy reads
    // the file.
    std::ofstream(caddyfile) << config.str();

    const std::vector<std::string> argv = {"caddy",           "run",       "--config",
                                           caddyfile.string(), "--adapter", "caddyfile"};
    // HOME and the XDG folders all point into the temporary home; root_ca() builds its path from
    // the same data folder.
    const auto started = start_logged(argv, {.log = log,
                                             .no_input = true,
                                             .environment = std::vector<std::string>{
                                                 "HOME=" + home.string(),
                                                 "XDG_DATA_HOME=" + (home / "data").string(),
                                                 "XDG_CONFIG_HOME=" + (home / "config").string(),
                                                 "PATH=/usr/local/bin:/usr/bin:/bin",
                                             }});
    if (!started) {
        return std::unexpected("cannot start caddy: " + std::string(strerror(started.error())));
    }
    server->pid_ = *started;

    bool exited = false;
    bool ready = wait_for(
        [&] {
            int status = 0;
            // Reaping an exited child ends the wait at once, and exited tells that outcome apart
            // from readiness.
            if (waitpid(server->pid_, &status, WNOHANG) == server->pid_) {
                exited = true;
                return true;
            }
            // The cheap file check comes first, so a handshake is tried only after caddy has
            // written its root certificate.
            return std::filesystem::exists(server->root_ca()) &&
                   completes_tls_handshake(server->port_);
        },
        std::chrono::seconds(30));
    if (exited) {
        // waitpid has already reaped this child, so the destructor must not signal or wait on its
        // pid.
        server->pid_ = -1;
        return std::unexpected("caddy exited: " + read_all(log));
    }
    if (!ready) {
        return std::unexpected("caddy did not start in time: " + read_all(log));
    }
    return server;
}

CaddyServer::~CaddyServer() {
    // When start gives up on a caddy that never became ready, the server is destroyed with its pid
    // still set, so that process is stopped here too.
    if (pid_ <= 0) {
        return;
    }
    kill(pid_, SIGTERM);
    bool gone =
        wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, std::chrono::seconds(5));
    if (!gone) {
        kill(pid_, SIGKILL);
        // The blocking wait reaps the killed child so that no zombie is left.
        waitpid(pid_, nullptr, 0);
    }
}

std::string CaddyServer::origin() const {
    return "https://localhost:" + std::to_string(port_);
}

std::string CaddyServer::url(std::string_view path) const {
    return origin() + std::string(path);
}

std::filesystem::path CaddyServer::root_ca() const {
    // This path follows from XDG_DATA_HOME being set to home/data in start.
    return home_.path() / "data" / "caddy" / "pki" / "authorities" / "local" / "root.crt";
}

}  // namespace quillo::test
