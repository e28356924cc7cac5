/*
 * Gives each test a unique folder made by mkdtemp under the temporary directory, with helpers to
 * write and read files relative to it. Destruction makes every folder inside writable and removes
 * the whole tree, ignoring errors. The file also holds a 2 ms polling wait with a deadline, a
 * sorted folder listing, the standard output of a shell command, and a thread count from
 * /proc/self/task.
 */
#include "test/support/sandbox.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillo::test {

Sandbox::Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillo-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
    // rather than the string's own storage.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = buffer.data();
}

Sandbox::~Sandbox() {
    // Every error is collected here and dropped, so the destructor never throws.
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The recursive iterator enters a folder only on the increment after it is visited, so
        // permissions are added before its contents are listed.
        if (it->is_directory(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path Sandbox::write_file(const std::string& name,
                                          std::string_view contents) const {
    const auto target = root_ / name;
    // This overload throws if the folders cannot be made; a failure to open or write the file is
    // not reported.
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return target;
}

std::string Sandbox::read_file(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One last check after the deadline counts a predicate that became true during the final sleep.
bool wait_for(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    // Throws if the folder is missing, because this iterator takes no error_code. Sorting makes
    // the result independent of the order the directory returns entries in.
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string command_output(const std::string& command_line) {
    std::string out;
    // Runs the line through the shell and reads until end of file. The command's exit status is
    // dropped, and a failed popen gives an empty string.
    if (FILE* pipe = popen(command_line.c_str(), "r")) {
        char buffer[4096];
        std::size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

std::size_t process_threads() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/task")) {
        ++count;
    }
    return count;
}

}  // namespace quillo::test
