/*
 * Implements the Updater interface on Linux as check, download, install and restart over one HTTP
 * client made at creation. check fetches and reads the manifest; download fetches the package,
 * verifies its minisign signature with the configured key and binds the signed version to the
 * offered one. install swaps the package in and keeps what it replaced in installed_; restart
 * starts the installed program, then removes or restores that. installed_ links the last two
 * calls: restart refuses without it, and the destructor restores the previous program when restart
 * never settled it.
 */
#include "desktop/updates/linux_updater.h"

#include <utility>

#include "desktop/updates/feed.h"
#include "desktop/updates/minisign.h"
#include "desktop/updates/package_install.h"
#include "desktop/updates/restart.h"
#include "desktop/updates/semver.h"
#include "net/http_client.h"
#include "platform/process.h"

namespace quillo::desktop::updates {
namespace {

// A redirect chain with more entries than this ends the request.
constexpr std::size_t max_redirects = 10;
constexpr std::chrono::seconds response_timeout{60};

// The HTTP client's redirect rule: a text refuses the redirect, none lets it proceed. The scheme
// is checked first, so a non-https target is refused whatever the chain's length.
std::optional<std::string> https_only(const net::Url& target, std::span<const net::Url> chain) {
    if (target.scheme() != "https") {
        return "a redirect to a non-https address is refused";
    }
    if (chain.size() > max_redirects) {
        return "too many redirects";
    }
    return std::nullopt;
}

class LinuxUpdater final : public Updater {
  public:
    LinuxUpdater(LinuxUpdaterConfig config, net::Url endpoint, MinisignKey key, SemVer current,
                 std::shared_ptr<net::HttpClient> client,
                 std::expected<std::filesystem::path, std::string> program)
        : config_(std::move(config)),
          endpoint_(std::move(endpoint)),
          key_(key),
          current_(std::move(current)),
          client_(std::move(client)),
          program_(std::move(program)) {}
    // An install that no restart followed has not shown that the new program starts.
    ~LinuxUpdater() override {
        // installed_ is set here only when install succeeded and restart never ran; the restore's
        // result is dropped, as a destructor cannot report it.
        if (installed_) {
            (void)restore_previous(*installed_);
        }
    }
    LinuxUpdater(const LinuxUpdater&) = delete;
    LinuxUpdater& operator=(const LinuxUpdater&) = delete;

    std::expected<std::optional<Update>, std::string> check(std::stop_token stop) override {
        auto response = get(endpoint_, config_.manifest_deadline, stop);
        if (!response) {
            return std::unexpected(response.error());
        }
        // Any status other than 200 is an error, and no body is read.
        if (response->status() != 200) {
            return std::unexpected("the update feed answered with HTTP status " +
                                   std::to_string(response->status()));
        }
        std::string manifest;
        // The manifest is held to max_manifest_bytes, apart from the configured package limit.
        auto read = read_capped_body(
            *response, max_manifest_bytes, "the update manifest",
            [&](std::string_view bytes) { manifest.append(bytes); }, stop);
        if (!read) {
            return std::unexpected(read.error());
        }
        // read_manifest decides between no update, an update and an error text.
        return read_manifest(manifest, current_, config_.platform);
    }

    std::expected<PackageBytes, std::string> download(const Update& update,
                                                      std::stop_token stop) override {
        // download accepts any Update, so the package address is held to https here as well.
        auto url = net::Url::parse(update.package_url);
        if (!url || url->scheme() != "https") {
            return std::unexpected(
                std::string("the update package's address is not an https address"));
        }
        // The signature text is decoded before the request, so a malformed one fails without any
        // transfer.
        auto signature = signature_file_text(update.signature);
        if (!signature) {
            return std::unexpected(std::string(verify_error_text(VerifyError::MalformedSignature)));
        }
        auto response = get(*url, config_.package_deadline, stop);
        if (!response) {
            return std::unexpected(response.error());
        }
        if (response->status() != 200) {
            return std::unexpected("the update server answered with HTTP status " +
                                   std::to_string(response->status()));
        }
        PackageBytes package;
        // Storage is reserved only for a declared length within the cap, so a large Content-Length
        // cannot cause a large allocation before read_capped_body refuses the body.
        if (auto length = response->content_length();
            length && *length <= config_.max_package_bytes) {
            package.reserve(static_cast<std::size_t>(*length));
        }
        auto read = read_capped_body(
            *response, config_.max_package_bytes, "the update package",
            [&](std::string_view bytes) {
                package.insert(package.end(), bytes.begin(), bytes.end());
            },
            stop);
        if (!read) {
            return std::unexpected(read.error());
        }
        // Verification runs over the complete body, once reading succeeded; no byte is returned
        // before it passes.
        auto trusted_comment = verify_minisign(key_, package, *signature);
        if (!trusted_comment) {
            return std::unexpected(std::string(verify_error_text(trusted_comment.error())));
        }
        // The manifest is not signed: only the signed version may decide what gets installed.
        if (auto bound = check_signed_version(*trusted_comment, update.version, current_); !bound) {
            return std::unexpected(bound.error());
        }
        return package;
    }

    std::expected<void, std::string> install(std::span<const std::uint8_t> package) override {
        // Without a known program path nothing is installed; the error is the text set at
        // creation.
        if (!program_) {
            return std::unexpected(program_.error());
        }
        // What install_package swapped in is kept for restart to remove or restore, or for the
        // destructor to restore.
        auto swapped = install_package(package, *program_);
        if (!swapped) {
            return std::unexpected(swapped.error());
        }
        installed_ = std::move(*swapped);
        return {};
    }

    std::expected<void, std::string> restart(const Succession& succession,
                                             std::stop_token stop) override {
        if (!program_ || !installed_) {
            return std::unexpected(std::string("no update was installed"));
        }
        // started keeps this error when step_aside declines, so that case is undone exactly like a
        // failed start.
        std::expected<void, std::string> started =
            std::unexpected(std::string("the update was stopped before the new program started"));
        // With no step_aside the successor starts directly; otherwise step_aside must return true
        // first.
        if (!succession.step_aside || succession.step_aside(stop)) {
            // The installed path, not /proc/self/exe: that names the file the update replaced.
            started = start_successor(
                *program_, config_.restart_arguments, config_.successor_budget, stop,
                config_.clock != nullptr ? *config_.clock : base::system_clock());
        }
        if (started) {
            // Once the successor has started, the replaced program folder is removed and
            // installed_ cleared so the destructor restores nothing; leave, when given, runs last.
            remove_previous(*installed_);
            installed_.reset();
            if (succession.leave) {
                succession.leave();
            }
            return {};
        }
        std::string text = started.error();
        // On failure the previous program is restored and the outcome appended, as "<error>; the
        // previous version is in place again" or "<error>; <restore error>".
        if (auto restored = restore_previous(*installed_); restored) {
            text += "; the previous version is in place again";
        } else {
            text += "; " + restored.error();
        }
        installed_.reset();
        // take_back, when given, runs after the restore, with installed_ already cleared.
        if (succession.take_back) {
            succession.take_back(stop);
        }
        return std::unexpected(std::move(text));
    }

  private:
    // The body's reading is held to `deadline` as well: the whole request ends by then.
    std::expected<net::HttpResponse, std::string> get(const net::Url& url,
                                                      std::chrono::milliseconds deadline,
                                                      std::stop_token stop) {
        // The header callback always answers with the same User-Agent; response_timeout bounds the
        // wait for an answer, total_timeout the whole request including the body.
        const net::HttpRequest request{
            .url = url,
            .headers =
                [](const net::Url&) {
                    return net::HttpHeaders{{"User-Agent", "BrastowDownloader/" QUILLO_VERSION}};
                },
            .response_timeout = response_timeout,
            .total_timeout = deadline};
        auto response = client_->send(request, stop);
        if (!response) {
            return std::unexpected(http_error_text(response.error()));
        }
        return std::move(*response);
    }

    const LinuxUpdaterConfig config_;
    const net::Url endpoint_;
    const MinisignKey key_;
    const SemVer current_;
    const std::shared_ptr<net::HttpClient> client_;
    const std::expected<std::filesystem::path, std::string> program_;
    // What install swapped in, until restart has kept or undone it.
    std::optional<SwappedIn> installed_;
};

}  // namespace

std::expected<std::unique_ptr<Updater>, std::string> create_linux_updater(
    const LinuxUpdaterConfig& config) {
    // Creation fails on the feed address, the key, the version and the client, checked in that
    // order; an unknown program path does not fail it.
    auto endpoint = net::Url::parse(config.endpoint);
    if (!endpoint || endpoint->scheme() != "https") {
        return std::unexpected(std::string("the update feed's address is not an https address"));
    }
    auto key = parse_minisign_key(config.public_key);
    if (!key) {
        return std::unexpected(std::string("the update key is not a minisign public key"));
    }
    // An empty configured version falls back to QUILLO_VERSION, the build's own.
    auto current =
        parse_semver(config.current_version.empty() ? QUILLO_VERSION : config.current_version);
    if (!current) {
        return std::unexpected(std::string("the program's version is not a semantic version"));
    }
    net::HttpClientOptions options;
    // Every redirect the client would follow goes through https_only.
    options.redirect_rule = &https_only;
    options.extra_ca_file = config.extra_ca_file;
    options.clock = config.clock;
    auto client = net::HttpClient::create(std::move(options));
    if (!client) {
        return std::unexpected("could not set up the update client: " +
                               http_error_text(client.error()));
    }
    // The path starts as an error text that install and restart return when neither the
    // configuration nor the platform gives a path.
    std::expected<std::filesystem::path, std::string> program =
        std::unexpected(std::string("the program's own path is not known"));
    if (config.program) {
        program = *config.program;
    } else if (auto own = platform::current_program_path()) {
        program = *own;
    }
    return std::make_unique<LinuxUpdater>(config, std::move(*endpoint), *key, std::move(*current),
                                          std::move(*client), std::move(program));
}

UpdaterFactory linux_updater_factory(LinuxUpdaterConfig config) {
    // The config is copied into the factory, and each call builds a new updater from it, with its
    // own client and no installed_ state.
    return [config = std::move(config)] { return create_linux_updater(config); };
}

}  // namespace quillo::desktop::updates
