/*
 * Builds tar.xz archives in memory from a list of entries, for tests that feed packages to an
 * unpacker. make_tar_xz writes each entry through libarchive into a string. The helper
 * constructors make folders, symbolic links and hard links, and ffmpeg_package gives the layout of
 * a static FFmpeg build.
 */
#pragma once
// FFmpeg-like packages for the tests, written as tar.xz with the reader's own library: plain
// programs, hostile names and links, and a cut-off end.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace quillo::desktop::media::testing {

// One archive member. The field order matters because the helpers build it by aggregate
// initialization as name, text, kind.
struct TarEntry {
    enum class Kind { File, Folder, Symlink, Hardlink };
    std::string name;
    // A file's bytes, or a link's target.
    std::string text = "";
    Kind kind = Kind::File;
};

inline TarEntry symlink_entry(std::string name, std::string target) {
    return {std::move(name), std::move(target), TarEntry::Kind::Symlink};
}
inline TarEntry hardlink_entry(std::string name, std::string target) {
    return {std::move(name), std::move(target), TarEntry::Kind::Hardlink};
}
inline TarEntry folder_entry(std::string name) {
    return {std::move(name), "", TarEntry::Kind::Folder};
}

inline std::string make_tar_xz(const std::vector<TarEntry>& entries) {
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                              &archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_xz(a.get());
    // A last block of one byte means the output is not padded out to a full tar block.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    // The write callback appends every chunk to out and reports it as fully written; no open or
    // close callback is needed.
    archive_write_open(
        a.get(), &out, nullptr,
        [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
            static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
            return static_cast<la_ssize_t>(length);
        },
        nullptr);
    for (const TarEntry& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        // Every member gets mode 0755, folders and links included.
        archive_entry_set_perm(entry, 0755);
        switch (e.kind) {
            case TarEntry::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.text.size()));
                break;
            case TarEntry::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Kind::Symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.text.c_str());
                break;
            // A hard link is written as a regular file that names its target, with no data of its
            // own.
            case TarEntry::Kind::Hardlink:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.text.c_str());
                break;
        }
        archive_write_header(a.get(), entry);
        // Only files with bytes get data; an empty file is its header alone.
        if (e.kind == TarEntry::Kind::File && !e.text.empty()) {
            archive_write_data(a.get(), e.text.data(), e.text.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the xz stream and the end of the tar, so out is complete only after this
    // call.
    archive_write_close(a.get());
    return out;
}

// A package of a static FFmpeg build as its publisher lays it out.
inline std::vector<TarEntry> ffmpeg_package(const std::string& ffmpeg = "ffmpeg program") {
    // The ffmpeg argument sets the main program's bytes, so tests can give it content whose
    // checksum or text they check after unpacking.
    return {folder_entry("ffmpeg-master-latest-linux64-lgpl/"),
            folder_entry("ffmpeg-master-latest-linux64-lgpl/bin/"),
            {"ffmpeg-master-latest-linux64-lgpl/bin/ffmpeg", ffmpeg},
            {"ffmpeg-master-latest-linux64-lgpl/bin/ffplay", "player"},
            {"ffmpeg-master-latest-linux64-lgpl/bin/ffprobe", "probe program"},
            {"ffmpeg-master-latest-linux64-lgpl/doc/ffmpeg.html", "manual"},
            {"ffmpeg-master-latest-linux64-lgpl/LICENSE.txt", "licence"}};
}

}  // namespace quillo::desktop::media::testing
