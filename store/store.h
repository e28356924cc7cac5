#pragma once
// The download store: everything that must survive a restart, in one SQLite file.
//
// One connection per process, owned by the Store and used only under its mutex, so statements
// of different threads never interleave and a transaction never shares the connection. Every
// operation may be called from any thread; it takes the mutex for its statement or its whole
// transaction and releases it before returning (operations that read twice take it twice).
// Nothing is cached in memory: every read goes to the file.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "store/download_record.h"
#include "store/store_error.h"

struct sqlite3;

namespace quillo::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

struct StoreOptions {
    // The wall clock of every time the store writes; must outlive the store.
    const base::Clock* clock = &base::system_clock();
    // SQLite's own wait for a locked file, per statement.
    std::chrono::milliseconds busy_timeout{5000};
    // The pause between attempts to open a busy, locked or failing file (five pauses of
    // 200 ms). Empty: the calling thread sleeps; tests record the pauses instead.
    std::function<void(std::chrono::milliseconds)> wait_before_retry;
};

class Store {
  public:
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();

    // Downloads.
    [[nodiscard]] StoreResult<std::optional<DownloadRecord>> get_download(
        const base::Uuid& id) const;
    // Newest first; rows of one time in ascending id order. One bad row fails the whole list.
    [[nodiscard]] StoreResult<std::vector<DownloadRecord>> list_download_rows() const;
    // Makes the id and the times; returns the row as read back.
    [[nodiscard]] StoreResult<DownloadRecord> insert_download(const NewDownload& download);
    [[nodiscard]] StoreResult<void> delete_download(const base::Uuid& id);
    // Queued downloads in start order: higher priority, then older, then id text.
    [[nodiscard]] StoreResult<std::vector<base::Uuid>> queued_ids() const;
    [[nodiscard]] StoreResult<void> set_state(const base::Uuid& id, DownloadState state,
                                              std::optional<std::string_view> reason);
    // State "waiting_retry" with the attempt count, the due time and the reason.
    [[nodiscard]] StoreResult<void> schedule_retry(const base::Uuid& id, std::uint32_t attempts,
                                                   std::int64_t retry_at_unix_ms,
                                                   std::string_view reason);
    // Attempts back to 0 and no retry time; updated_at stays.
    [[nodiscard]] StoreResult<void> clear_retry(const base::Uuid& id);
    [[nodiscard]] StoreResult<void> update_priority(const base::Uuid& id, Priority priority);
    [[nodiscard]] StoreResult<void> update_rate_limit(const base::Uuid& id,
                                                      std::optional<std::uint64_t> limit);
    // An absent total keeps the stored one.
    [[nodiscard]] StoreResult<void> update_name_and_size(const base::Uuid& id,
                                                         std::string_view name,
                                                         std::optional<std::uint64_t> total);

  private:
    friend StoreResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& path,
                                                          StoreOptions options);
    Store(sqlite3* db, StoreOptions options);

    std::int64_t now() const;

    mutable std::mutex mutex_;
    sqlite3* db_;
    StoreOptions options_;
};

// Opens (creating when missing, but not its folder) and migrates the file to the current
// schema. A file that is busy, locked or failing with an I/O error is tried six times in all;
// a file from a newer release is refused with TooNew and left as it is.
[[nodiscard]] StoreResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& path,
                                                             StoreOptions options = {});

}  // namespace quillo::store
