#pragma once
// What the update check asks of the application updater, in this order: a check of the feed,
// the download of the offered package (handed over only once its signature verified), the
// install of those bytes, and the restart of the installed program. Each step fails with a
// readable text of its own.
//
// An updater is made afresh for every check by an UpdaterFactory, which fails with a text when
// the fixed configuration cannot make one. Its steps run on the checking thread and may block
// on the network; `stop` cuts those waits short when the program shuts down.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace quillo::desktop::updates {

// An update the feed offers.
struct Update {
    // As the feed writes it.
    std::string version;
    // Where the package is and its signature, as the updater needs them.
    std::string package_url;
    std::string signature;
    friend bool operator==(const Update&, const Update&) = default;
};

using PackageBytes = std::vector<std::uint8_t>;

class Updater {
  public:
    virtual ~Updater() = default;

    // No update (none), an update newer than this program, or the error's text.
    [[nodiscard]] virtual std::expected<std::optional<Update>, std::string> check(
        std::stop_token stop) = 0;
    // The whole package, verified against the configured public key.
    [[nodiscard]] virtual std::expected<PackageBytes, std::string> download(
        const Update& update, std::stop_token stop) = 0;
    [[nodiscard]] virtual std::expected<void, std::string> install(
        std::span<const std::uint8_t> package) = 0;
    // Starts the installed program in this one's place. The real updater replaces the process
    // and never returns on success; a return without error means the restart is under way
    // elsewhere. An error means the program could not be started again.
    [[nodiscard]] virtual std::expected<void, std::string> restart() = 0;
};

using UpdaterFactory = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

}  // namespace quillo::desktop::updates
