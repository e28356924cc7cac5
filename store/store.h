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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "platform/protect.h"
#include "store/download_record.h"
#include "store/saved_plan.h"
#include "store/secret.h"
#include "store/segment.h"
#include "store/store_error.h"

struct sqlite3;

namespace quillo::store {

template <class T>
using StoreResult = std::expected<T, StoreError>;

// What an add may store beside the new row.
struct DownloadExtras {
    // Headers for the link's origin (the browser's, and the link's own credential) and that
    // one origin they may be sent to; none stored when empty.
    std::string scope_origin{};
    std::vector<HeaderPair> headers{};
    // The browser's key for this hand-off (see record_handoff).
    std::optional<std::string> handoff_key{};
};

// What an add with extras came to.
struct AddedDownload {
    base::Uuid id{};
    // The new row as read back; absent when the hand-off key already answered for a live
    // download (`id`), and then nothing was stored.
    std::optional<DownloadRecord> inserted{};
};

struct StoreOptions {
    // The wall clock of every time the store writes; must outlive the store.
    const base::Clock* clock = &base::system_clock();
    // Seals the browser headers of downloads (platform::KeyFileProtector over the data folder).
    // Without one, saving and loading headers fail with Protect.
    std::shared_ptr<const platform::SecretProtector> protector;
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
    // The same rows in the same order, handed one at a time to `visit` without copying their
    // texts, for readers of the whole table that keep only what they make of each row. The
    // view lasts only for its call, and `visit` runs under the store's lock, so it must not
    // call the store. A bad row ends the read with its error after the rows before it were
    // visited.
    [[nodiscard]] StoreResult<void> visit_download_rows(
        const std::function<void(const DownloadRowView&)>& visit) const;
    [[nodiscard]] StoreResult<std::size_t> count_downloads() const;
    // Makes the id and the times; returns the row as read back.
    [[nodiscard]] StoreResult<DownloadRecord> insert_download(const NewDownload& download);
    // The row together with its browser headers and its hand-off key, in one transaction: a
    // failure leaves none of them, so a download never runs without the headers it was handed
    // and a browser's retry of a failed add finds nothing half-stored to duplicate. The key is
    // looked up inside the same transaction, so adds racing with one key all come back with
    // the one download the first of them stored.
    [[nodiscard]] StoreResult<AddedDownload> insert_download(const NewDownload& download,
                                                             const DownloadExtras& extras);
    [[nodiscard]] StoreResult<void> delete_download(const base::Uuid& id);
    // Every listed row in one transaction: one durable commit however many there are (a commit
    // per row made deleting thousands take many seconds), and a failure deletes none of them.
    [[nodiscard]] StoreResult<void> delete_downloads(std::span<const base::Uuid> ids);
    // Queued downloads in start order: higher priority, then older, then id text.
    [[nodiscard]] StoreResult<std::vector<base::Uuid>> queued_ids() const;
    [[nodiscard]] StoreResult<void> set_state(const base::Uuid& id, DownloadState state,
                                              std::optional<std::string_view> reason);
    // set_state only while the stored state is still `from`, judged and written in one
    // statement, so a change made meanwhile by another thread is never overwritten. True when
    // the row was changed; false when it is in another state or gone.
    [[nodiscard]] StoreResult<bool> set_state_if(const base::Uuid& id, DownloadState from,
                                                 DownloadState state,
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
    // The byte counts of a download that keeps no plan (a video): what it has on disk, and
    // its total (an absent one keeps the stored total).
    [[nodiscard]] StoreResult<void> update_byte_counts(const base::Uuid& id,
                                                       std::uint64_t durable,
                                                       std::optional<std::uint64_t> total);

    // Saved plans, checkpoints and finalization; each write is one transaction, so a failure
    // leaves the previous plan or checkpoint in place. An id without a row fails on the first
    // segment it inserts (the foreign key) and succeeds without effect when there is none.
    [[nodiscard]] StoreResult<void> save_plan(const base::Uuid& id, const PlanRecord& plan);
    // Replaces the segments and the durable byte count; nothing else of the row changes.
    [[nodiscard]] StoreResult<void> save_progress(const base::Uuid& id,
                                                  std::span<const Segment> segments);
    // Absent when the download has no row or no plan. Reads the row and the segments under two
    // acquisitions of the mutex, so segments may be one checkpoint newer than the row.
    [[nodiscard]] StoreResult<std::optional<SavedPlan>> load_saved_plan(const base::Uuid& id) const;
    // Records the move about to happen and sets the state "finalizing"; a second call replaces
    // both paths.
    [[nodiscard]] StoreResult<void> begin_finalization(const base::Uuid& id,
                                                       const std::filesystem::path& partial_path,
                                                       const std::filesystem::path& final_path);
    [[nodiscard]] StoreResult<std::optional<FinalizationRecord>> get_finalization(
        const base::Uuid& id) const;
    // State "completed"; segments and finalization gone; durable_bytes becomes the total when
    // it is known.
    [[nodiscard]] StoreResult<void> complete_download(
        const base::Uuid& id, const std::filesystem::path& final_path,
        std::optional<std::string_view> actual_sha256);
    // complete_download, attempts back to 0 with no retry time, and the browser headers
    // deleted, in one transaction: a finished run is either recorded whole or not at all, so a
    // failure never leaves a completed row that still holds its cookies. The link's own
    // credential (link_credential_header) stays, resealed alone; one that cannot be opened or
    // sealed again goes with the rest.
    [[nodiscard]] StoreResult<void> finish_download(const base::Uuid& id,
                                                    const std::filesystem::path& final_path,
                                                    std::optional<std::string_view> actual_sha256);
    // Forgets the plan and its progress; state, reason, retries and the request stay.
    [[nodiscard]] StoreResult<void> reset_download(const base::Uuid& id);

    // Settings: text values under text keys; an absent value deletes the key.
    [[nodiscard]] StoreResult<std::optional<std::string>> get_setting(std::string_view key) const;
    [[nodiscard]] StoreResult<void> set_setting(std::string_view key,
                                                std::optional<std::string_view> value);

    // Browser hand-off keys, live for 24 hours, and only while their download exists.
    [[nodiscard]] StoreResult<std::optional<base::Uuid>> find_handoff(
        std::string_view idempotency_key) const;
    // Prunes every key older than 24 hours, then points this key at the download.
    [[nodiscard]] StoreResult<void> record_handoff(std::string_view idempotency_key,
                                                   const base::Uuid& download_id);

    // The headers of a download (see secret.h), sealed by the protector outside the mutex.
    [[nodiscard]] StoreResult<void> save_secret(const base::Uuid& id, std::string_view scope_origin,
                                                std::span<const HeaderPair> headers);
    [[nodiscard]] StoreResult<std::optional<SecretRecord>> load_secret(const base::Uuid& id) const;
    [[nodiscard]] StoreResult<void> delete_secret(const base::Uuid& id);

  private:
    friend StoreResult<std::unique_ptr<Store>> open_store(const std::filesystem::path& path,
                                                          StoreOptions options);
    Store(sqlite3* db, StoreOptions options);

    std::int64_t now() const;

    // Single statements shared by the operations above; the caller holds the mutex.
    StoreResult<void> insert_row_locked(const base::Uuid& id, const NewDownload& download,
                                        std::int64_t created);
    StoreResult<std::optional<DownloadRecord>> get_download_locked(const base::Uuid& id) const;
    StoreResult<void> save_secret_locked(const base::Uuid& id, std::string_view scope_origin,
                                         std::span<const std::uint8_t> sealed,
                                         std::int64_t created);
    StoreResult<std::optional<base::Uuid>> find_handoff_locked(std::string_view idempotency_key,
                                                                std::int64_t at) const;
    StoreResult<void> record_handoff_locked(std::string_view idempotency_key,
                                            const base::Uuid& download_id, std::int64_t recorded);
    // The headers' payload, sealed; called without the mutex so no statement waits for it.
    StoreResult<platform::SecretBytes> seal_headers(std::span<const HeaderPair> headers) const;
    // A download's link credential sealed alone, with its scope, for finish_download; none when
    // the download has none or its secret cannot be opened or sealed. Takes the mutex itself.
    struct KeptCredential {
        std::string scope_origin;
        platform::SecretBytes sealed;
    };
    std::optional<KeptCredential> link_credential_to_keep(const base::Uuid& id) const;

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
