/*
 * Builds gzip-compressed pax tar archives entirely in memory, so installer tests can feed packages
 * that hold regular files, directories, symlinks, hard links and FIFOs. Each helper function fills
 * a TarEntry with its kind and default mode. make_tar then writes the entries through libarchive,
 * in the given order, into a byte vector.
 */
#pragma once
// Tar archives made in memory for tests of the installer, hostile ones included.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quillo::desktop::updates::testing {

// One archive member as make_tar writes it. This code passes name to libarchive unchanged as the
// member's path.
struct TarEntry {
    enum class Type { File, Dir, Symlink, Hardlink, Fifo };
    std::string name;
    Type type = Type::File;
    // The contents of a file, or the target of a link.
    std::string text;
    // Permission bits only; make_tar sets the file type separately, from type.
    int mode = 0644;
};

inline TarEntry file(std::string name, std::string contents, int mode = 0644) {
    return {std::move(name), TarEntry::Type::File, std::move(contents), mode};
}
// A regular file with the executable mode 0755.
inline TarEntry program(std::string name, std::string contents) {
    return file(std::move(name), std::move(contents), 0755);
}
inline TarEntry dir(std::string name) {
    return {std::move(name), TarEntry::Type::Dir, {}, 0755};
}
inline TarEntry symlink(std::string name, std::string target) {
    return {std::move(name), TarEntry::Type::Symlink, std::move(target), 0777};
}
// Here text names the member this one links to; the entry carries no data of its own.
inline TarEntry hardlink(std::string name, std::string target) {
    return {std::move(name), TarEntry::Type::Hardlink, std::move(target), 0644};
}
inline TarEntry fifo(std::string name) {
    return {std::move(name), TarEntry::Type::Fifo, {}, 0644};
}

// A gzip-compressed pax archive of the entries, in order.
inline std::vector<std::uint8_t> make_tar(const std::vector<TarEntry>& entries) {
    std::vector<std::uint8_t> out;
    // archive_write_free runs on every way out of the function, and it also closes the writer if
    // it is still open.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              &archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
    // Keeps libarchive from padding the final block out to the full block size, so out ends right
    // after the gzip stream.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    // The client data is out itself. The callback appends each block libarchive hands it and
    // reports the whole length as written, so no block is written twice.
    archive_write_open(
        a.get(), &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            auto* bytes = static_cast<const std::uint8_t*>(buffer);
            static_cast<std::vector<std::uint8_t>*>(data)->insert(
                static_cast<std::vector<std::uint8_t>*>(data)->end(), bytes, bytes + length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.type) {
            case TarEntry::Type::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.text.size()));
                break;
            case TarEntry::Type::Dir:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Type::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.text.c_str());
                break;
            case TarEntry::Type::Hardlink:
                // A hard link gets a regular-file header with a link target; its size stays zero.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.text.c_str());
                break;
            case TarEntry::Type::Fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        archive_write_header(a.get(), entry);
        // Only regular files carry data. An empty file needs no write call, since its header size
        // is already zero.
        if (e.type == TarEntry::Type::File && !e.text.empty()) {
            archive_write_data(a.get(), e.text.data(), e.text.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the gzip trailer into out before out is returned.
    archive_write_close(a.get());
    return out;
}

}  // namespace quillo::desktop::updates::testing
