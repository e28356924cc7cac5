/*
 * Reads and writes the manager's settings rows and the shell's prefixed rows, each function making
 * one store call and, for the global limit, also one limiter call. Reads turn a missing, failed or
 * unparsable row into the default; writes return the store's error. The second set of overloads
 * takes the DownloadManager, passes its store, limiter or max_active counter to the first set, and
 * turns store errors into ManagerError through from_store.
 */
#include "core/settings.h"

#include <algorithm>

#include "core/manager.h"
#include "engine/response_checks.h"

namespace quillo::core {

namespace {

// "theme" becomes the row "app.theme".
std::string app_key(std::string_view key) {
    std::string full(app_setting_prefix);
    full += key;
    return full;
}

}  // namespace

bool adaptive_enabled(const store::Store& store) {
    const auto stored = store.get_setting(key_adaptive);
    // A failed read and an absent row both read as off, like any text but "1".
    return stored && *stored && **stored == "1";
}

std::expected<void, store::StoreError> store_adaptive(store::Store& store, bool enabled) {
    return store.set_setting(key_adaptive, enabled ? "1" : "0");
}

std::uint64_t read_max_connections(const store::Store& store) {
    const auto stored = store.get_setting(key_max_connections);
    if (!stored || !*stored) {
        return default_max_connections;
    }
    const auto n = engine::parse_decimal_u64(**stored);
    // Out-of-range values are pulled to the bounds rather than rejected: "0" gives 1, "100" gives
    // 16; "abc" or an empty row gives 8.
    return n ? std::clamp(*n, min_connections, max_connections) : default_max_connections;
}

std::expected<void, store::StoreError> store_max_connections(store::Store& store, std::uint64_t n) {
    return store.set_setting(key_max_connections,
                             std::to_string(std::clamp(n, min_connections, max_connections)));
}

std::optional<std::uint64_t> current_global_limit(const engine::RateLimiter& limiter) {
    return limiter.get_global_rate();
}

std::expected<void, store::StoreError> store_global_limit(store::Store& store,
                                                          engine::RateLimiter& limiter,
                                                          std::optional<std::uint64_t> limit) {
    // A limit of 0 is treated as no limit, so the row is deleted and the limiter set unlimited
    // rather than to a rate of zero.
    if (limit == std::uint64_t{0}) {
        limit.reset();
    }
    const std::optional<std::string> text =
        limit ? std::optional<std::string>(std::to_string(*limit)) : std::nullopt;
    if (auto written = store.set_setting(key_global_limit, text); !written) {
        return written;
    }
    limiter.set_global_rate(limit);
    return {};
}

std::uint64_t current_max_active(const std::atomic<std::uint64_t>& max_active) {
    // Gives the counter's current value; the stored row is not read here.
    return max_active.load();
}

std::expected<std::optional<std::string>, store::StoreError> get_app_setting(
    const store::Store& store, std::string_view key) {
    return store.get_setting(app_key(key));
}

std::expected<void, store::StoreError> set_app_setting(store::Store& store, std::string_view key,
                                                       std::optional<std::string_view> value) {
    return store.set_setting(app_key(key), value);
}

bool adaptive_enabled(DownloadManager& manager) {
    return adaptive_enabled(*manager.store);
}

std::expected<void, ManagerError> store_adaptive(DownloadManager& manager, bool enabled) {
    return from_store(store_adaptive(*manager.store, enabled));
}

std::uint64_t read_max_connections(DownloadManager& manager) {
    return read_max_connections(*manager.store);
}

std::expected<void, ManagerError> store_max_connections(DownloadManager& manager, std::uint64_t n) {
    return from_store(store_max_connections(*manager.store, n));
}

std::optional<std::uint64_t> current_global_limit(DownloadManager& manager) {
    return current_global_limit(*manager.limiter);
}

std::expected<void, ManagerError> store_global_limit(DownloadManager& manager,
                                                     std::optional<std::uint64_t> limit) {
    // The limiter is set inside the inner call only after the write succeeds, so a Store error
    // returned here means the limiter was left untouched.
    return from_store(store_global_limit(*manager.store, *manager.limiter, limit));
}

std::uint64_t current_max_active(DownloadManager& manager) {
    return current_max_active(manager.max_active);
}

std::expected<std::optional<std::string>, ManagerError> get_app_setting(DownloadManager& manager,
                                                                        std::string_view key) {
    return from_store(get_app_setting(*manager.store, key));
}

std::expected<void, ManagerError> set_app_setting(DownloadManager& manager, std::string_view key,
                                                  std::optional<std::string_view> value) {
    return from_store(set_app_setting(*manager.store, key, value));
}

}  // namespace quillo::core
