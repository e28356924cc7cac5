#pragma once
// The manager's settings rows and the shell's "app." rows. The manager's keys are stored bare
// as text; a read that fails or finds no usable value gives the default, so only writes fail.
//
// The functions here take the parts of the manager they touch (the store, the limiter, the
// `max_active` counter), so that they can be used and tested without a running manager. All
// are blocking calls from any thread; each takes the store's lock for one statement, the
// limiter calls take the limiter's own lock, and nothing else is locked.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/manager_error.h"
#include "engine/bandwidth.h"
#include "store/store.h"

namespace quillo::core {

class DownloadManager;

inline constexpr std::string_view key_schedule = "schedule";
inline constexpr std::string_view key_adaptive = "adaptive";
inline constexpr std::string_view key_max_connections = "max_connections";
inline constexpr std::string_view key_global_limit = "global_limit";
inline constexpr std::string_view key_max_active_files = "max_active_files";
// The shell's own settings live under this prefix; the manager knows none of their keys.
inline constexpr std::string_view app_setting_prefix = "app.";

inline constexpr std::uint64_t default_max_connections = 8;
inline constexpr std::uint64_t min_connections = 1;
inline constexpr std::uint64_t max_connections = 16;

// Numeric settings are decimal text read with engine::parse_decimal_u64: an optional "+", then
// digits only, at most 2^64 - 1; anything else counts as unset.

// Off unless the row is exactly "1".
bool adaptive_enabled(const store::Store& store);
[[nodiscard]] std::expected<void, store::StoreError> store_adaptive(store::Store& store,
                                                                    bool enabled);

// The default connection count per download, 1..16; 8 when unset or unreadable.
std::uint64_t read_max_connections(const store::Store& store);
// Stores n clamped to 1..16.
[[nodiscard]] std::expected<void, store::StoreError> store_max_connections(store::Store& store,
                                                                           std::uint64_t n);

// The limiter's global rate; absent while unlimited.
std::optional<std::uint64_t> current_global_limit(const engine::RateLimiter& limiter);
// Writes the limit (absent or 0 deletes the row) and only then gives it to the limiter, so a
// failed write leaves the running rate as it was.
[[nodiscard]] std::expected<void, store::StoreError> store_global_limit(
    store::Store& store, engine::RateLimiter& limiter, std::optional<std::uint64_t> limit);

std::uint64_t current_max_active(const std::atomic<std::uint64_t>& max_active);

// The row "app." + key.
[[nodiscard]] std::expected<std::optional<std::string>, store::StoreError> get_app_setting(
    const store::Store& store, std::string_view key);
// Writes the row "app." + key, or deletes it when no value is given.
[[nodiscard]] std::expected<void, store::StoreError> set_app_setting(
    store::Store& store, std::string_view key, std::optional<std::string_view> value);

// The same operations on the manager's own store, limiter and counter; failed writes are
// ManagerError Store.
bool adaptive_enabled(DownloadManager& manager);
[[nodiscard]] std::expected<void, ManagerError> store_adaptive(DownloadManager& manager,
                                                               bool enabled);
std::uint64_t read_max_connections(DownloadManager& manager);
[[nodiscard]] std::expected<void, ManagerError> store_max_connections(DownloadManager& manager,
                                                                      std::uint64_t n);
std::optional<std::uint64_t> current_global_limit(DownloadManager& manager);
// Takes effect for running downloads at once.
[[nodiscard]] std::expected<void, ManagerError> store_global_limit(
    DownloadManager& manager, std::optional<std::uint64_t> limit);
std::uint64_t current_max_active(DownloadManager& manager);
[[nodiscard]] std::expected<std::optional<std::string>, ManagerError> get_app_setting(
    DownloadManager& manager, std::string_view key);
[[nodiscard]] std::expected<void, ManagerError> set_app_setting(
    DownloadManager& manager, std::string_view key, std::optional<std::string_view> value);

}  // namespace quillo::core
