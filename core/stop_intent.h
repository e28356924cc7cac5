#pragma once
// Why a running download was asked to stop. The stopping operation stores it in the download's
// running entry before it cancels the task; when the task then ends Canceled, the intent names
// the state to write. A task that cancelled itself has none and ends paused.

#include <cstdint>

namespace quillo::core {

enum class StopIntent : std::uint8_t {
    Pause = 0,
    Cancel = 1,
    Schedule = 2,
};

}  // namespace quillo::core
