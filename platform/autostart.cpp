#include "platform/autostart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <system_error>

#include "base/os_error.h"
#include "platform/desktop_entry.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace quillo::platform {

namespace fs = std::filesystem;

namespace {

using Result = std::expected<void, std::string>;

// What an entry that cannot be there fails with: no such name, or a file where a folder on the
// way should be.
bool absent(int errnum) {
    return errnum == ENOENT || errnum == ENOTDIR;
}

// An entry larger than this is not ours and is replaced without reading it through.
constexpr std::size_t max_compared_size = 64 * 1024;

std::string failed(std::string_view operation, const fs::path& path, int errnum) {
    return std::string(operation) + " " + path.string() + ": " + base::os_error_text(errnum);
}

// The entry as it is now, when it can be read and is small; none otherwise.
std::optional<std::string> read_small_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > max_compared_size) {
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return std::nullopt;
        }
        done += static_cast<std::size_t>(n);
    }
    return text;
}

// Writes `text` as `path` in one step: a session that reads the folder at login sees the old
// entry or the new one, never a part. The private name starts with a dot and does not end in
// ".desktop", so a session never takes it for an entry.
Result write_replacing(const fs::path& path, std::string_view text) {
    const fs::path folder = path.parent_path();
    std::string name = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    UniqueFd out(::mkostemp(name.data(), O_CLOEXEC));
    if (!out) {
        return std::unexpected(failed("creating a file in", folder, errno));
    }
    const fs::path temp = name;
    int error = 0;
    const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
    if (auto written = detail::write_all_at(out.get(), bytes, 0, ::pwrite); !written) {
        error = written.error().code != 0 ? written.error().code : EIO;
    } else if (::fchmod(out.get(), 0644) != 0 || ::fsync(out.get()) != 0) {
        error = errno;
    }
    out.reset();
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(failed("writing", path, error));
    }
    // The new name survives a crash too; a folder that cannot be synced still holds the entry.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) {
        ::fsync(dir.get());
    }
    return {};
}

}  // namespace

XdgAutostart::XdgAutostart(std::optional<fs::path> config_home,
                           std::expected<fs::path, std::string> program)
    : program_(std::move(program)) {
    if (config_home) {
        entry_ = *config_home / "autostart" / std::string(autostart_entry_name);
    }
}

std::expected<void, std::string> XdgAutostart::set_enabled(bool enabled) {
    if (!entry_) {
        return std::unexpected(
            "no configuration folder: neither XDG_CONFIG_HOME nor HOME names one");
    }
    return enabled ? enable() : disable();
}

std::expected<bool, std::string> XdgAutostart::is_enabled() const {
    if (!entry_) {
        return std::unexpected(
            "no configuration folder: neither XDG_CONFIG_HOME nor HOME names one");
    }
    struct stat st {};
    if (::lstat(entry_->c_str(), &st) == 0) {
        return true;
    }
    if (absent(errno)) {
        return false;
    }
    return std::unexpected(failed("reading", *entry_, errno));
}

std::expected<void, std::string> XdgAutostart::enable() const {
    if (!program_) {
        return std::unexpected(program_.error());
    }
    auto text = autostart_entry_text(*program_);
    if (!text) {
        return std::unexpected(text.error());
    }
    std::error_code ec;
    fs::create_directories(entry_->parent_path(), ec);
    if (ec) {
        return std::unexpected(failed("creating", entry_->parent_path(), ec.value()));
    }
    // At every start the entry is usually there already: leave it untouched then.
    if (read_small_file(*entry_) == *text) {
        return {};
    }
    return write_replacing(*entry_, *text);
}

std::expected<void, std::string> XdgAutostart::disable() const {
    if (::unlink(entry_->c_str()) != 0 && !absent(errno)) {
        return std::unexpected(failed("removing", *entry_, errno));
    }
    return {};
}

std::shared_ptr<Autostart> system_autostart(const EnvLookup& env) {
    auto program = current_program_path();
    std::expected<fs::path, std::string> path =
        program
            ? std::expected<fs::path, std::string>(*program)
            : std::unexpected("cannot find the program's own file: " + to_string(program.error()));
    return std::make_shared<XdgAutostart>(xdg_config_home(env), std::move(path));
}

std::expected<void, std::string> RecordingAutostart::set_enabled(bool enabled) {
    std::lock_guard lock(mutex_);
    calls_.push_back(enabled);
    if (failure_) {
        return std::unexpected(*failure_);
    }
    enabled_ = enabled;
    return {};
}

std::expected<bool, std::string> RecordingAutostart::is_enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void RecordingAutostart::fail(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
}

std::vector<bool> RecordingAutostart::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace quillo::platform
