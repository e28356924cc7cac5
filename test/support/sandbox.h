#pragma once
// A fresh folder per test under the system's temporary folder, removed with everything in it
// when the sandbox goes out of scope.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillo::test {

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& path() const { return root_; }
    std::filesystem::path operator/(const std::string& name) const { return root_ / name; }

    // Writes a file below the sandbox, creating its folders.
    std::filesystem::path write_file(const std::string& name, std::string_view contents) const;
    std::string read_file(const std::string& name) const;

  private:
    std::filesystem::path root_;
};

// Polls the predicate until it holds or the timeout passes; returns whether it held. For tests
// that watch another thread or process, never for waiting on a timer.
bool wait_for(const std::function<bool()>& predicate,
              std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The names in a folder (hidden ones too), sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// What a shell command line writes to its standard output; empty when it cannot be run.
std::string command_output(const std::string& command_line);

// The threads of this process now.
std::size_t process_threads();

}  // namespace quillo::test
