#pragma once
// What a running download writes so that it survives an interruption: its plan (written once
// the server is probed), its checkpoints (the segments' durable progress) and the move of the
// finished file in progress.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/segment.h"

namespace quillo::store {

// The fields of the engine's plan that the store keeps. The durable byte count is not passed:
// the store sums it from the segments, (durable_offset - start) over all of them.
struct PlanRecord {
    std::string name{};
    std::string final_url{};
    std::filesystem::path partial_path{};
    std::optional<std::uint64_t> total_bytes{};
    std::optional<std::string> strong_etag{};
    std::vector<Segment> segments{};
};

// A plan as read back; present while name, final_url and partial_path are all set. Whether it
// can be resumed is for its users to decide.
struct SavedPlan {
    std::optional<std::uint64_t> total_bytes{};
    std::string name{};
    std::string final_url{};
    std::filesystem::path partial_path{};
    std::optional<std::string> strong_etag{};
    std::vector<Segment> segments{};  // in plan order

    friend bool operator==(const SavedPlan&, const SavedPlan&) = default;
};

// Present from the start of the move until the download is completed: at start-up it says the
// move may have been interrupted.
struct FinalizationRecord {
    std::filesystem::path partial_path{};
    std::filesystem::path final_path{};

    friend bool operator==(const FinalizationRecord&, const FinalizationRecord&) = default;
};

}  // namespace quillo::store
