/*
 * Turns a download id into a path and hands it to the desktop opener. Each command reads the
 * record once through load, which checks the id text and then asks the manager.
 * resolve_finished_file adds the completed-state and on-disk checks, while show_in_folder falls
 * back to the save folder. An opener failure becomes "open_failed"; success answers null, except
 * for the extension folder, which answers its path.
 */
#include "desktop/commands/files.h"

#include <sys/stat.h>

#include "base/utf8.h"
#include "core/queue.h"
#include "desktop/commands/download_id.h"

namespace quillo::desktop::commands {

namespace {

// Every opener failure shares the code "open_failed" and carries the opener's own message.
std::unexpected<CommandError> open_failed(std::string message) {
    return std::unexpected(CommandError{"open_failed", std::move(message)});
}

CommandResult opened(platform::OpenResult result) {
    if (!result) {
        return open_failed(std::move(result.error()));
    }
    return null_answer();
}

// Something is at the path, links followed.
bool something_at(const std::filesystem::path& path) {
    // Uses stat, which follows links, so a link whose target is gone counts as nothing there.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::expected<store::DownloadRecord, CommandError> load(core::DownloadManager& manager,
                                                        std::string_view id_text) {
    auto id = download_id_argument(id_text);
    if (!id) {
        return std::unexpected(std::move(id.error()));
    }
    auto record = core::load_download(manager, *id);
    if (!record) {
        return std::unexpected(to_command_error(std::move(record.error())));
    }
    return std::move(*record);
}

}  // namespace

std::expected<std::filesystem::path, CommandError> resolve_finished_file(
    core::DownloadManager& manager, std::string_view id) {
    auto record = load(manager, id);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    // State is checked before the disk, so an unfinished download is "not_ready" even when a file
    // exists at its path.
    if (record->state != store::DownloadState::Completed) {
        return std::unexpected(CommandError{"not_ready", "the download has not finished yet"});
    }
    if (!record->final_path || !something_at(*record->final_path)) {
        return std::unexpected(CommandError{"missing", "the file was moved or deleted"});
    }
    return std::move(*record->final_path);
}

CommandResult open_file(core::DownloadManager& manager, Opener& opener, std::string_view id,
                        std::stop_token stop) {
    auto file = resolve_finished_file(manager, id);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    return opened(opener.open_path(*file, std::move(stop)));
}

CommandResult show_in_folder(core::DownloadManager& manager, Opener& opener, std::string_view id,
                             std::stop_token stop) {
    auto record = load(manager, id);
    if (!record) {
        return std::unexpected(std::move(record.error()));
    }
    // A missing path, or a recorded file that is gone, opens the download's save folder instead of
    // failing.
    if (record->final_path && something_at(*record->final_path)) {
        return opened(opener.reveal_path(*record->final_path, std::move(stop)));
    }
    return opened(opener.open_path(record->dest_dir, std::move(stop)));
}

CommandResult open_extension_folder(const PathResolver& paths, Opener& opener,
                                    std::stop_token stop) {
    auto folder = paths.resource_folder();
    if (!folder) {
        return open_failed(std::move(folder.error()));
    }
    // Built from the resolver's resource folder; nothing checks that it exists, so a missing
    // folder surfaces as the opener's failure.
    const std::filesystem::path extension = *folder / std::string(extension_folder_name);
    if (auto result = opener.open_path(extension, std::move(stop)); !result) {
        return open_failed(std::move(result.error()));
    }
    // The path is converted lossily only for the answer; the opener was given its raw bytes.
    return json_text(Json(base::utf8_lossy(extension.native())));
}

}  // namespace quillo::desktop::commands
