#pragma once
// The when-done launcher that reaches the system: the command runs as a detached process of
// its own. Only the program's entry point creates it, so no test binary links it.

#include <memory>

#include "desktop/shell/completion.h"

namespace quillo::desktop::shell {

[[nodiscard]] std::unique_ptr<PowerLauncher> system_power_launcher();

}  // namespace quillo::desktop::shell
