#pragma once
// Queuing a video in the quality the user picked, and the two small questions of the video and
// add dialogs: whether the video tools are installed, and which link was copied a moment ago.
//
// Blocking calls from any thread.

#include <string_view>

#include "core/manager.h"
#include "desktop/commands/answer.h"
#include "desktop/commands/services.h"
#include "desktop/media/media.h"

namespace quillo::desktop::commands {

// "audio:mp3", or "video:" and a height from 0 to 4294967295 in decimal digits with at most one
// "+" before them; nothing trimmed, case-sensitive.
[[nodiscard]] bool is_media_format(std::string_view format);

// Adds one queued download (normal priority, no limits or connection count of its own) that
// the video tools run in `format`, into the default download folder's Music or Video folder
// (or the folder itself when sorting by type is off), with the cookies remembered for the
// link's site. Answers the new id as text; invalid "unknown quality", invalid "paste a link
// that starts with http:// or https://" for any other link, "no_folder" without an existing
// default folder, and the manager's failures.
[[nodiscard]] CommandResult media_add(core::DownloadManager& manager, const media::Media& media,
                                      const PathResolver& paths, std::string_view url,
                                      std::string_view format);

}  // namespace quillo::desktop::commands
