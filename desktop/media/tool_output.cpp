/*
 * Builds the command of each yt-dlp run and cuts its output into bounded lines that have been
 * checked as UTF-8. tool_command fixes the program, argv[0], --ignore-config, the environment and
 * the working folder, and only then appends the caller's arguments, so those arguments cannot come
 * before the fixed ones. LineReader keeps the start of the line under way in pending_, and
 * overlong_ marks a line that has passed the cap. emit sets broken_ at the first line that is not
 * valid UTF-8, after which feed and finish hand nothing on.
 */
#include "desktop/media/tool_output.h"

#include "base/utf8.h"

namespace quillo::desktop::media {

namespace {

// A byte of the form 10xxxxxx continues a UTF-8 character rather than starting one.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

platform::ChildCommand tool_command(const std::filesystem::path& tools_folder,
                                    const std::filesystem::path& program,
                                    std::vector<std::string> args) {
    platform::ChildCommand command{.program = program,
                                   .args = {program.string(), "--ignore-config"},
                                   .environment = {{"PYTHONIOENCODING", "utf-8"}},
                                   .working_folder = tools_folder,
                                   .ends_with_us = true};
    command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                        std::make_move_iterator(args.end()));
    return command;
}

void LineReader::feed(std::string_view bytes) {
    while (!broken_ && !bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, end);
        if (!overlong_) {
            // This never underflows: pending_ is only ever filled up to max_line_bytes.
            const std::size_t room = max_line_bytes - pending_.size();
            pending_.append(piece.substr(0, room));
            overlong_ = piece.size() > room;
            // piece[room] is the first byte cut off. If it continues a character, the kept
            // continuation bytes and then their lead byte are dropped. With 2 bytes of room and
            // "é" (C3 A9) arriving, C3 would be kept and A9 cut; instead both are gone.
            if (overlong_ && is_continuation(piece[room])) {
                // The cap splits a character: it goes whole, so a valid line stays valid.
                while (!pending_.empty() && is_continuation(pending_.back())) {
                    pending_.pop_back();
                }
                if (!pending_.empty()) {
                    pending_.pop_back();
                }
            }
        }
        if (end == std::string_view::npos) {
            return;
        }
        // Skips past the LF, so the next round starts on the following line.
        bytes.remove_prefix(end + 1);
        std::string_view line = pending_;
        // The kept bytes of an overlong line end in the middle of it, so a CR there is content,
        // not part of a line end.
        if (!overlong_ && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        emit(line);
        pending_.clear();
        overlong_ = false;
    }
}

void LineReader::finish() {
    if (!broken_ && !pending_.empty()) {
        // No line end follows, so a last CR is part of the line.
        std::string last = std::move(pending_);
        emit(last);
    }
    // Resets even a broken reader, so nothing of the last line is held afterwards.
    pending_.clear();
    overlong_ = false;
}

void LineReader::emit(std::string_view line) {
    if (!base::is_valid_utf8(line)) {
        broken_ = true;
        return;
    }
    on_line_(line);
}

}  // namespace quillo::desktop::media
