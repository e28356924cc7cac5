/*
 * Passes every file-system call through to an inner FileSystem, but first counts it in a State
 * shared under one mutex and fails it when a Fault armed for its FaultOp is due. Opened files and
 * their duplicates are wrapped in FaultFile and hold the same State through a shared_ptr, so their
 * writes, reads and syncs add to one count per operation. The State lives on while any such file
 * does. arm resets a slot's count, so an armed nth counts from the arm onward, while `calls` keeps
 * counting every call made.
 */
#include "platform/fault_file_system.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

namespace quillo::platform {

struct FaultFileSystem::State {
    struct Slot {
        std::optional<Fault> fault;
        std::uint64_t seen_since_armed = 0;
        std::uint64_t calls = 0;
    };

    mutable std::mutex mutex;
    // One slot per FaultOp, indexed by the enum's value; Count_ gives the array its size.
    std::array<Slot, static_cast<std::size_t>(FaultOp::Count_)> slots;

    Slot& slot(FaultOp op) { return slots[static_cast<std::size_t>(op)]; }

    // Counts the call and says whether it is to fail, and how.
    std::optional<Fault> hit(FaultOp op) {
        std::lock_guard lock(mutex);
        Slot& s = slot(op);
        ++s.calls;
        if (!s.fault) {
            return std::nullopt;
        }
        ++s.seen_since_armed;
        if (s.seen_since_armed < s.fault->nth) {
            return std::nullopt;
        }
        Fault fault = *s.fault;
        if (!fault.repeat) {
            s.fault.reset();
        }
        return fault;
    }
};

namespace {

using State = FaultFileSystem::State;

std::unexpected<IoError> failure(const Fault& fault) {
    return std::unexpected(io_error_from_errno(fault.errnum));
}

class FaultFile final : public File {
  public:
    FaultFile(std::unique_ptr<File> inner, std::shared_ptr<State> state)
        : inner_(std::move(inner)), state_(std::move(state)) {}

    IoResult<void> write_all_at(std::span<const std::byte> data, std::uint64_t offset) override {
        if (auto fault = state_->hit(FaultOp::Write)) {
            // A fault that lets more bytes through than the write holds is capped: written_before
            // = 10 on a 4-byte write writes all 4 bytes and still fails.
            const std::size_t torn = std::min(fault->written_before, data.size());
            if (torn > 0) {
                // If writing the prefix fails in the inner file, that error is returned instead of
                // the armed one.
                if (auto written = inner_->write_all_at(data.first(torn), offset); !written) {
                    return written;
                }
            }
            return failure(*fault);
        }
        return inner_->write_all_at(data, offset);
    }

    IoResult<std::size_t> read_at(std::span<std::byte> buffer, std::uint64_t offset) override {
        if (auto fault = state_->hit(FaultOp::Read)) {
            return failure(*fault);
        }
        return inner_->read_at(buffer, offset);
    }

    IoResult<void> sync_data() override {
        if (auto fault = state_->hit(FaultOp::Sync)) {
            return failure(*fault);
        }
        return inner_->sync_data();
    }

    IoResult<std::uint64_t> length() override {
        if (auto fault = state_->hit(FaultOp::Length)) {
            return failure(*fault);
        }
        return inner_->length();
    }

    IoResult<void> set_length(std::uint64_t length) override {
        if (auto fault = state_->hit(FaultOp::SetLength)) {
            return failure(*fault);
        }
        return inner_->set_length(length);
    }

    IoResult<std::unique_ptr<File>> duplicate() override {
        if (auto fault = state_->hit(FaultOp::Duplicate)) {
            return failure(*fault);
        }
        auto dup = inner_->duplicate();
        if (!dup) {
            // The inner error is rebuilt as an unexpected of the wider result type; a failed
            // duplicate is never wrapped.
            return std::unexpected(dup.error());
        }
        return std::make_unique<FaultFile>(std::move(*dup), state_);
    }

    // Identity is neither counted nor faulted.
    IoResult<FileIdentity> identity() override { return inner_->identity(); }

  private:
    std::unique_ptr<File> inner_;
    std::shared_ptr<State> state_;
};

// A failed open passes the inner error on unwrapped. The Create or Open call has already been
// counted by then, even though the inner open failed.
IoResult<std::unique_ptr<File>> wrap(IoResult<std::unique_ptr<File>> opened,
                                     const std::shared_ptr<State>& state) {
    if (!opened) {
        return opened;
    }
    return std::make_unique<FaultFile>(std::move(*opened), state);
}

}  // namespace

FaultFileSystem::FaultFileSystem(FileSystem& inner)
    : inner_(inner), state_(std::make_shared<State>()) {}

FaultFileSystem::~FaultFileSystem() = default;

void FaultFileSystem::arm(FaultOp op, Fault fault) {
    std::lock_guard lock(state_->mutex);
    auto& slot = state_->slot(op);
    slot.fault = fault;
    slot.seen_since_armed = 0;
}

void FaultFileSystem::disarm(FaultOp op) {
    std::lock_guard lock(state_->mutex);
    state_->slot(op).fault.reset();
}

std::uint64_t FaultFileSystem::calls(FaultOp op) const {
    std::lock_guard lock(state_->mutex);
    return state_->slot(op).calls;
}

IoResult<std::unique_ptr<File>> FaultFileSystem::create_new(const std::filesystem::path& path) {
    if (auto fault = state_->hit(FaultOp::Create)) {
        return failure(*fault);
    }
    return wrap(inner_.create_new(path), state_);
}

IoResult<std::unique_ptr<File>> FaultFileSystem::open_existing(const std::filesystem::path& path) {
    if (auto fault = state_->hit(FaultOp::Open)) {
        return failure(*fault);
    }
    return wrap(inner_.open_existing(path), state_);
}

IoResult<std::unique_ptr<File>> FaultFileSystem::open_read(const std::filesystem::path& path) {
    if (auto fault = state_->hit(FaultOp::Open)) {
        return failure(*fault);
    }
    return wrap(inner_.open_read(path), state_);
}

IoResult<void> FaultFileSystem::link(const std::filesystem::path& existing,
                                     const std::filesystem::path& new_path) {
    if (auto fault = state_->hit(FaultOp::Link)) {
        return failure(*fault);
    }
    return inner_.link(existing, new_path);
}

IoResult<void> FaultFileSystem::rename_no_replace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to) {
    if (auto fault = state_->hit(FaultOp::Rename)) {
        return failure(*fault);
    }
    return inner_.rename_no_replace(from, to);
}

IoResult<void> FaultFileSystem::remove(const std::filesystem::path& path) {
    if (auto fault = state_->hit(FaultOp::Remove)) {
        return failure(*fault);
    }
    return inner_.remove(path);
}

IoResult<void> FaultFileSystem::sync_folder(const std::filesystem::path& folder) {
    if (auto fault = state_->hit(FaultOp::SyncFolder)) {
        return failure(*fault);
    }
    return inner_.sync_folder(folder);
}

// A look that fails finds nothing, as a failed stat does for the system's own.
bool FaultFileSystem::exists(const std::filesystem::path& path) {
    return !state_->hit(FaultOp::Status) && inner_.exists(path);
}

bool FaultFileSystem::is_directory(const std::filesystem::path& path) {
    return !state_->hit(FaultOp::Status) && inner_.is_directory(path);
}

IoResult<PathStatus> FaultFileSystem::status(const std::filesystem::path& path) {
    if (auto fault = state_->hit(FaultOp::Status)) {
        return failure(*fault);
    }
    return inner_.status(path);
}

IoResult<void> FaultFileSystem::set_xattr(const std::filesystem::path& path,
                                          const std::string& name, std::string_view value) {
    if (auto fault = state_->hit(FaultOp::SetXattr)) {
        return failure(*fault);
    }
    return inner_.set_xattr(path, name, value);
}

IoResult<std::string> FaultFileSystem::get_xattr(const std::filesystem::path& path,
                                                 const std::string& name) {
    return inner_.get_xattr(path, name);
}

}  // namespace quillo::platform
