#include "desktop/updates/restart.h"

#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

namespace quillo::desktop::updates {

std::string restart_program(const std::filesystem::path& program,
                            std::span<const std::string> arguments) {
    std::vector<std::string> storage;
    storage.reserve(arguments.size() + 1);
    storage.push_back(program.string());
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // Marked rather than closed: should the start fail, this process goes on with its files.
    (void)::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(storage.front().c_str(), argv.data());
    return base::os_error_text(errno);
}

}  // namespace quillo::desktop::updates
