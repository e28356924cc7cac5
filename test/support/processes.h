#pragma once

// The processes of this machine, read from /proc.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace quillo::test {

// Every process id in /proc. A process that ends while /proc is read can fail the reading
// ("No such process"), and then the whole list is read again.
inline std::vector<pid_t> process_ids() {
    for (;;) {
        std::vector<pid_t> ids;
        std::error_code error;
        std::filesystem::directory_iterator it("/proc", error);
        for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
                ids.push_back(static_cast<pid_t>(std::stol(name)));
            }
        }
        if (!error) {
            return ids;
        }
    }
}

}  // namespace quillo::test
