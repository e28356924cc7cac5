#include "desktop/shell/system_power.h"

#include <iostream>

#include "platform/process.h"

namespace quillo::desktop::shell {

namespace {

class SystemPowerLauncher final : public PowerLauncher {
  public:
    void start(std::span<const std::string> argv) noexcept override {
        if (argv.empty()) {
            return;
        }
        try {
            if (auto started = platform::spawn_detached(argv.front(), argv); !started) {
                std::cerr << "when done: " << argv.front() << " did not start\n";
            }
        } catch (...) {
            // Nothing to start with (out of memory): the choice stays reset, as after a failed
            // start.
        }
    }
};

}  // namespace

std::unique_ptr<PowerLauncher> system_power_launcher() {
    return std::make_unique<SystemPowerLauncher>();
}

}  // namespace quillo::desktop::shell
