#include "desktop/media/tool_output.h"

#include "base/utf8.h"

namespace quillo::desktop::media {

platform::ChildCommand tool_command(const std::filesystem::path& tools_folder,
                                    const std::filesystem::path& program,
                                    std::vector<std::string> args) {
    platform::ChildCommand command{.program = program,
                                   .args = {program.string(), "--ignore-config"},
                                   .environment = {{"PYTHONIOENCODING", "utf-8"}},
                                   .working_folder = tools_folder};
    command.args.insert(command.args.end(), std::make_move_iterator(args.begin()),
                        std::make_move_iterator(args.end()));
    return command;
}

void LineReader::feed(std::string_view bytes) {
    if (broken_) {
        return;
    }
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; !broken_ && (end = pending_.find('\n', start)) != std::string::npos;
         start = end + 1) {
        std::string_view line(pending_.data() + start, end - start);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        emit(line);
    }
    if (broken_) {
        pending_.clear();
    } else {
        pending_.erase(0, start);
    }
}

void LineReader::finish() {
    if (!broken_ && !pending_.empty()) {
        // No line end follows, so a last CR is part of the line.
        std::string last = std::move(pending_);
        emit(last);
    }
    pending_.clear();
}

void LineReader::emit(std::string_view line) {
    if (!base::is_valid_utf8(line)) {
        broken_ = true;
        return;
    }
    on_line_(line);
}

}  // namespace quillo::desktop::media
