/*
 * Carries out the download commands: each reads its text arguments into ids, priorities and limits
 * and answers any error from that step before touching the manager. It then calls one core
 * operation and turns a ManagerError into a CommandError through to_command_error. Adding runs
 * check_add over the whole request first, so a bad link, folder, digest, priority or limit rejects
 * every link; after that the links are added in order, and a manager failure returns at once with
 * the earlier links kept. Listing writes each stored row straight into reserved JSON text, and
 * bulk removal matches the manager's refusals back to the ids as sent.
 */
#include "desktop/commands/downloads.h"

#include <map>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/add.h"
#include "core/control.h"
#include "core/live_changes.h"
#include "core/queue.h"
#include "desktop/commands/download_id.h"
#include "desktop/commands/folders.h"
#include "desktop/commands/views.h"
#include "net/url.h"

namespace quillo::desktop::commands {

namespace {

// Room taken per download for the list's text: a view with a long link, a path and a digest.
constexpr std::size_t typical_view_bytes = 640;

// Wraps the manager's error as this layer's CommandError so callers can return it directly as a
// CommandResult.
std::unexpected<CommandError> failed(core::ManagerError error) {
    return std::unexpected(to_command_error(std::move(error)));
}

// Accepts only 64 lowercase hex digits; check_add lower-cases the text first, so an uppercase
// digest still passes.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// An add request after every check: what is added, and how.
struct CheckedAdd {
    // Trimmed, non-empty links in the order sent; blank entries were dropped by collect_links.
    std::vector<std::string> links;
    std::string folder;
    // Lowercase digest, or none when absent or blank after trimming.
    std::optional<std::string> digest;
    store::Priority priority = store::Priority::Normal;
    std::optional<std::uint64_t> rate_limit;
};

// Trims white space from each link and drops those left empty, so [" a ", "  "] yields ["a"];
// check_add's count limit applies to this filtered list.
std::vector<std::string> collect_links(const std::vector<std::string>& urls) {
    std::vector<std::string> links;
    links.reserve(urls.size());
    for (const std::string& url : urls) {
        const std::string_view link = base::trim_white_space(url);
        if (!link.empty()) {
            links.emplace_back(link);
        }
    }
    return links;
}

// Checks in a fixed order and returns the first failure: the links (count, then each link's
// length, parse and scheme, stopping at the first bad one), the folder, the digest, the priority
// and the rate limit. Nothing is added here, so any failure leaves the manager untouched.
std::expected<CheckedAdd, CommandError> check_add(const AddRequest& request) {
    CheckedAdd checked;
    checked.links = collect_links(request.urls);
    if (checked.links.empty()) {
        return std::unexpected(invalid("enter at least one link"));
    }
    // Counted after blank entries are dropped, so 1001 entries of which one is blank still pass.
    if (checked.links.size() > max_links_per_add) {
        return std::unexpected(
            invalid("at most " + std::to_string(max_links_per_add) + " links at once"));
    }
    for (const std::string& link : checked.links) {
        // Length is tested before parsing so an oversized link never reaches the URL parser.
        if (link.size() > max_link_bytes) {
            return std::unexpected(invalid("a link is too long"));
        }
        const auto url = net::Url::parse(link);
        if (!url) {
            return std::unexpected(invalid("not a valid link: " + link));
        }
        if (url->scheme() != "http" && url->scheme() != "https") {
            return std::unexpected(
                CommandError{"unsupported", "only http and https links are supported: " + link});
        }
    }

    checked.folder = std::string(base::trim_white_space(request.dest_dir));
    // The trimmed folder must be absolute and already exist; a relative path or a plain file
    // fails.
    if (!is_existing_absolute_folder(checked.folder)) {
        return std::unexpected(invalid("choose an existing folder to save into"));
    }

    if (request.expected_sha256) {
        std::string digest =
            base::to_ascii_lower(base::trim_white_space(*request.expected_sha256));
        // A digest that is only white space counts as none rather than as an error.
        if (!digest.empty()) {
            if (!is_sha256_hex(digest)) {
                return std::unexpected(invalid("SHA-256 must be 64 hexadecimal characters"));
            }
            checked.digest = std::move(digest);
        }
    }

    auto priority = parse_priority(request.priority);
    if (!priority) {
        return std::unexpected(std::move(priority.error()));
    }
    checked.priority = *priority;
    auto limit = parse_rate_limit(request.rate_limit);
    if (!limit) {
        return std::unexpected(std::move(limit.error()));
    }
    checked.rate_limit = *limit;
    return checked;
}

}  // namespace

CommandResult list_downloads(core::DownloadManager& manager) {
    // Written as the rows are read: the list never exists as records or as a value tree.
    // Room for the usual view size is taken at once (a failed count only loses the hint):
    // growing the text step by step would copy it into fresh memory several times over.
    JsonText list;
    // A failed count is ignored and only the reserve is skipped. With 10 rows, 2 + 10 × 640 = 6402
    // bytes are reserved, the 2 covering the brackets.
    if (auto count = manager.store->count_downloads()) {
        list.text.reserve(2 + *count * typical_view_bytes);
    }
    JsonWriter out(list.text);
    out.begin_array();
    // A failing row read stops the visit; the partly written text, with its array left open, is
    // dropped and only the error is answered.
    auto visited = core::visit_jobs(
        manager, [&out](const store::DownloadRowView& row) { write_download_view(out, row); });
    if (!visited) {
        return failed(std::move(visited.error()));
    }
    out.end_array();
    return list;
}

// Loads the record and its saved segments in two reads; either read failing answers that error,
// since the details need both.
CommandResult get_details(core::DownloadManager& manager, std::string_view id_text) {
    auto id = download_id_argument(id_text);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    auto record = core::load_download(manager, *id);
    if (!record) {
        return failed(std::move(record.error()));
    }
    auto plan = core::load_job_segments(manager, *id);
    if (!plan) {
        return failed(std::move(plan.error()));
    }
    return JsonText{build_download_details(*record, *plan)};
}

CommandResult add_downloads(core::DownloadManager& manager, const PathResolver& paths,
                            const AddRequest& request) {
    // Asked first: when it is the user's Downloads folder it is made here if missing, so that
    // the page's add into it passes the folder check.
    const auto default_dir = default_download_dir(manager, paths);
    // A request rejected here may still have had the user's Downloads folder made by the call
    // above.
    auto checked = check_add(request);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    const bool single = checked->links.size() == 1;
    // A file name and a digest describe one file: with several links neither is used.
    std::optional<std::string> requested_name;
    // A name that is blank after trimming counts as none; a non-blank name is passed on untrimmed,
    // exactly as sent.
    if (single && request.filename && !base::trim_white_space(*request.filename).empty()) {
        requested_name = request.filename;
    }

    // Sorting applies only when the chosen folder is the default one; same_folder ignores doubled
    // and trailing slashes, so "/home/u/Downloads/" matches "/home/u/Downloads".
    const bool sorting = default_dir && same_folder(checked->folder, default_dir->native());
    const std::filesystem::path chosen(checked->folder);

    // One options value serves every link; like the name, the digest is kept only when there is a
    // single link.
    core::AddOptions options{
        .rate_limit = checked->rate_limit,
        .requested_name = requested_name,
        .expected_sha256 = single ? checked->digest : std::nullopt,
        .start_paused = request.start_later,
        .priority = checked->priority,
    };

    Json::array_t ids;
    ids.reserve(checked->links.size());
    for (const std::string& link : checked->links) {
        std::filesystem::path folder = chosen;
        if (sorting) {
            // The category comes from the trimmed requested name, else from the link's last path
            // segment; target_folder_for keeps the chosen folder when neither has a known
            // extension or the subfolder cannot be made.
            std::optional<std::string> name =
                requested_name ? std::optional<std::string>(
                                     std::string(base::trim_white_space(*requested_name)))
                               : file_name_from_url(link);
            folder = target_folder_for(manager, chosen, name);
        }
        // A failure returns at once: links added before it stay added, and their ids are not
        // answered.
        auto id = core::add_download(manager, link, folder, options);
        if (!id) {
            return failed(std::move(id.error()));
        }
        // Ids are answered in the same order as the links.
        ids.emplace_back(id->to_string());
    }
    return json_text(Json(std::move(ids)));
}

CommandResult control_download(core::DownloadManager& manager, ControlAction action,
                               std::string_view id_text) {
    // The id is read before any action runs, so an unreadable id changes nothing.
    auto id = download_id_argument(id_text);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    // Holds the outcome of whichever of the five operations the action names.
    std::expected<void, core::ManagerError> done;
    switch (action) {
        case ControlAction::Pause:
            done = core::pause_job(manager, *id);
            break;
        case ControlAction::Resume:
            done = core::resume_job(manager, *id);
            break;
        case ControlAction::Restart:
            done = core::restart_job(manager, *id);
            break;
        case ControlAction::Cancel:
            done = core::cancel_job(manager, *id);
            break;
        case ControlAction::Remove:
            done = core::remove_job(manager, *id);
            break;
    }
    if (!done) {
        return failed(std::move(done.error()));
    }
    return null_answer();
}

CommandResult remove_downloads(core::DownloadManager& manager,
                               const std::vector<std::string>& id_texts) {
    // Ids that do not parse never reach the manager but keep their slot in `parsed`, so the answer
    // can follow the order sent.
    std::vector<std::optional<base::Uuid>> parsed;
    parsed.reserve(id_texts.size());
    std::vector<base::Uuid> ids;
    ids.reserve(id_texts.size());
    for (const std::string& text : id_texts) {
        parsed.push_back(parse_download_id(text));
        if (parsed.back()) {
            ids.push_back(*parsed.back());
        }
    }
    // One call for every readable id; only a failure of the whole call is an error, while each
    // refused id comes back as a value.
    auto removed = core::remove_jobs(manager, ids);
    if (!removed) {
        return failed(std::move(removed.error()));
    }
    std::map<base::Uuid, CommandError> kept;
    // Refusals are keyed by id; if the same id is refused twice, emplace keeps the first.
    for (core::RemoveRefusal& refusal : *removed) {
        kept.emplace(refusal.id, to_command_error(std::move(refusal.error)));
    }
    Json answer = Json::array();
    // Walks the ids as sent so the answer keeps their order; ids removed without a refusal are
    // left out.
    for (std::size_t i = 0; i < id_texts.size(); ++i) {
        std::optional<CommandError> why;
        if (!parsed[i]) {
            // Reading the bad text again yields the same error the single-id commands answer.
            why = download_id_argument(id_texts[i]).error();
        } else if (auto it = kept.find(*parsed[i]); it != kept.end()) {
            why = std::move(it->second);
            // An id sent twice is answered once.
            kept.erase(it);
        }
        if (why) {
            // Each entry is the id as sent, merged with the error's code and message.
            Json entry = {{"id", id_texts[i]}};
            entry.update(to_json(*why));
            answer.push_back(std::move(entry));
        }
    }
    return json_text(answer);
}

CommandResult set_priority(core::DownloadManager& manager, std::string_view id_text,
                           std::string_view priority_text) {
    // The id is read before the priority, so a request wrong in both answers the id error.
    auto id = download_id_argument(id_text);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    auto priority = parse_priority(priority_text);
    if (!priority) {
        return std::unexpected(std::move(priority.error()));
    }
    if (auto done = core::apply_priority(manager, *id, *priority); !done) {
        return failed(std::move(done.error()));
    }
    return null_answer();
}

CommandResult set_file_limit(core::DownloadManager& manager, std::string_view id_text,
                             const std::optional<std::string>& limit_text) {
    // As in set_priority, the id is checked before the limit, and the manager is reached only when
    // both read.
    auto id = download_id_argument(id_text);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    auto limit = parse_rate_limit(limit_text);
    if (!limit) {
        return std::unexpected(std::move(limit.error()));
    }
    if (auto done = core::apply_file_limit(manager, *id, *limit); !done) {
        return failed(std::move(done.error()));
    }
    return null_answer();
}

}  // namespace quillo::desktop::commands
