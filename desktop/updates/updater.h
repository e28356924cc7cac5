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

// How the running copy makes room for the installed program that starts in its place. Only
// one copy at a time may hold the instance socket and the browser bridge, and the new program
// takes them in its set-up; should it not start, the running copy holds them again and goes
// on. The shell fills this in; an empty step does nothing.
struct Succession {
    // Before the new program starts: let go of what it takes. Blocks until done or `stop`;
    // false when it was not done, and the new program is then not started.
    std::function<bool(std::stop_token stop)> step_aside;
    // The new program did not start: hold all of it again. Blocks until done or `stop`.
    std::function<void(std::stop_token stop)> take_back;
    // The new program runs: end this copy. Returns at once; the copy ends soon after.
    std::function<void()> leave;
};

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
    // Starts the installed program in this one's place: nothing once it has started and this
    // copy is leaving through `succession`. An error means the new program did not start; the
    // previous one is then installed again, and this copy holds what it let go of.
    [[nodiscard]] virtual std::expected<void, std::string> restart(const Succession& succession,
                                                                   std::stop_token stop) = 0;
};

using UpdaterFactory = std::function<std::expected<std::unique_ptr<Updater>, std::string>()>;

}  // namespace quillo::desktop::updates
