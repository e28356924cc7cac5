/*
 * Tests the platform file layer. It covers how errno values map to IoError kinds, and the system
 * FileSystem and File against a sandbox folder. It also drives the write loop and the link
 * fallback in detail with injected failing calls, and checks FaultFileSystem, which counts each
 * kind of operation and fails a chosen call. Results are expected values whose IoError kind is
 * checked, and only a few checks look at the text.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fault_file_system.h"
#include "test/support/sandbox.h"

namespace quillo::platform {
namespace {

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const std::byte> bytes(std::string_view text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

// Reads from offset 0 until read_at returns 0, which marks the end; a failed read is recorded and
// returns what was read so far.
std::string read_all(File& file) {
    std::string out;
    std::vector<std::byte> buffer(7);  // small, so reads take several steps
    std::uint64_t offset = 0;
    for (;;) {
        auto n = file.read_at(buffer, offset);
        EXPECT_TRUE(n) << to_string(n.error());
        if (!n || *n == 0) {
            return out;
        }
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
        offset += *n;
    }
}

TEST(IoError, TextAndKind) {
    // An error built from errno keeps the code, and its text is the system message followed by the
    // code in parentheses.
    const IoError missing = io_error_from_errno(ENOENT);
    EXPECT_EQ(missing.kind, IoErrorKind::NotFound);
    EXPECT_EQ(to_string(missing), std::string(std::strerror(ENOENT)) + " (os error 2)");
    // An error built from a kind and a text has code 0 and prints only that text.
    const IoError own = io_error(IoErrorKind::AlreadyExists, "no free file name");
    EXPECT_EQ(to_string(own), "no free file name");
    EXPECT_EQ(own.code, 0);

    // Several errno values share one kind: ENOSPC and EDQUOT are both StorageFull, and ENODATA, a
    // missing attribute, is NotFound.
    const std::pair<int, IoErrorKind> kinds[] = {
        {EEXIST, IoErrorKind::AlreadyExists},         {EACCES, IoErrorKind::PermissionDenied},
        {ENOSPC, IoErrorKind::StorageFull},           {EDQUOT, IoErrorKind::StorageFull},
        {EXDEV, IoErrorKind::CrossesDevices},         {ENODATA, IoErrorKind::NotFound},
        {EOPNOTSUPP, IoErrorKind::Unsupported},       {EIO, IoErrorKind::Other},
        {ENAMETOOLONG, IoErrorKind::InvalidFilename},
    };
    for (auto [errnum, kind] : kinds) {
        EXPECT_EQ(io_error_kind(errnum), kind) << errnum;
    }
}

TEST(SystemFile, CreateNewNeverOpensAnExistingName) {
    test::Sandbox box;
    FileSystem& fs = system_file_system();
    auto created = fs.create_new(box / "a.part");
    ASSERT_TRUE(created) << to_string(created.error());

    // create_new must fail rather than open the existing file.
    auto again = fs.create_new(box / "a.part");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, IoErrorKind::AlreadyExists);

    // A planted symbolic link must not redirect the new file elsewhere.
    ASSERT_EQ(::symlink((box / "elsewhere").c_str(), (box / "b.part").c_str()), 0);
    auto through_link = fs.create_new(box / "b.part");
    ASSERT_FALSE(through_link);
    EXPECT_EQ(through_link.error().kind, IoErrorKind::AlreadyExists);
    // The link's target was never created, so the link was not followed.
    EXPECT_FALSE(fs.exists(box / "elsewhere"));

    auto in_missing_folder = fs.create_new(box / "no" / "c.part");
    ASSERT_FALSE(in_missing_folder);
    // create_new makes no folders, so a missing parent is NotFound.
    EXPECT_EQ(in_missing_folder.error().kind, IoErrorKind::NotFound);
}

TEST(SystemFile, PositionedWritesLengthAndSync) {
    test::Sandbox box;
    auto file = system_file_system().create_new(box / "f");
    ASSERT_TRUE(file);
    File& f = **file;
    EXPECT_EQ(f.length().value(), 0u);
    // Out of order, with a hole that reads back as zero bytes.
    ASSERT_TRUE(f.write_all_at(bytes("world"), 8));
    ASSERT_TRUE(f.write_all_at(bytes("hello"), 0));
    ASSERT_TRUE(f.sync_data());
    // The length is the end of the last write, 8 + 5 = 13, although bytes 5 to 7 were never
    // written.
    EXPECT_EQ(f.length().value(), 13u);
    EXPECT_EQ(read_all(f), std::string("hello\0\0\0world", 13));
    std::vector<std::byte> buffer(4);
    // Reading at the end gives 0 bytes, not an error.
    EXPECT_EQ(f.read_at(buffer, 13).value(), 0u);
    // A transfer that starts over cuts the file; extending leaves zero bytes.
    ASSERT_TRUE(f.set_length(5));
    EXPECT_EQ(read_all(f), "hello");
    ASSERT_TRUE(f.set_length(7));
    EXPECT_EQ(read_all(f), std::string("hello\0\0", 7));
}

TEST(SystemFile, DuplicateWritesTheSameFileAndOutlivesTheOriginal) {
    test::Sandbox box;
    auto file = system_file_system().create_new(box / "f");
    ASSERT_TRUE(file);
    auto dup = (*file)->duplicate();
    ASSERT_TRUE(dup) << to_string(dup.error());
    // Equal identities show that both handles name one file.
    EXPECT_EQ((*dup)->identity().value(), (*file)->identity().value());
    file->reset();  // closing the original leaves the duplicate usable
    ASSERT_TRUE((*dup)->write_all_at(bytes("abc"), 0));
    ASSERT_TRUE((*dup)->sync_data());
    EXPECT_EQ(box.read_file("f"), "abc");
}

TEST(SystemFile, OpenExistingNeverCreatesAndOpenReadRefusesWrites) {
    test::Sandbox box;
    FileSystem& fs = system_file_system();
    auto missing = fs.open_existing(box / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
    EXPECT_FALSE(fs.exists(box / "missing"));

    box.write_file("data", "0123456789");
    auto rw = fs.open_existing(box / "data");
    ASSERT_TRUE(rw);
    EXPECT_EQ((*rw)->length().value(), 10u);
    ASSERT_TRUE((*rw)->write_all_at(bytes("AB"), 4));
    EXPECT_EQ(box.read_file("data"), "0123AB6789");

    auto ro = fs.open_read(box / "data");
    ASSERT_TRUE(ro);
    // A read-only handle reports a failed write instead of writing.
    EXPECT_FALSE((*ro)->write_all_at(bytes("x"), 0));
    EXPECT_EQ(read_all(**ro), "0123AB6789");
}

TEST(SystemFile, LinkRenameRemoveNeverReplace) {
    test::Sandbox box;
    FileSystem& fs = system_file_system();
    const auto partial = box.write_file("x.part", "new");
    const auto taken = box.write_file("taken", "old");

    auto link_taken = fs.link(partial, taken);
    ASSERT_FALSE(link_taken);
    EXPECT_EQ(link_taken.error().kind, IoErrorKind::AlreadyExists);
    auto rename_taken = fs.rename_no_replace(partial, taken);
    ASSERT_FALSE(rename_taken);
    EXPECT_EQ(rename_taken.error().kind, IoErrorKind::AlreadyExists);
    // Both refusals leave the taken name's content as it was.
    EXPECT_EQ(box.read_file("taken"), "old");

    ASSERT_TRUE(fs.link(partial, box / "linked"));
    // same_file compares identities, so a hard link matches, and a missing path gives false.
    EXPECT_TRUE(same_file(fs, partial, box / "linked"));
    EXPECT_FALSE(same_file(fs, partial, taken));
    EXPECT_FALSE(same_file(fs, partial, box / "missing"));

    ASSERT_TRUE(fs.rename_no_replace(partial, box / "moved"));
    EXPECT_FALSE(fs.exists(partial));
    EXPECT_EQ(box.read_file("moved"), "new");
    // The link made earlier still names the moved content.
    EXPECT_TRUE(same_file(fs, box / "moved", box / "linked"));

    ASSERT_TRUE(fs.remove(box / "moved"));
    auto removed_again = fs.remove(box / "moved");
    ASSERT_FALSE(removed_again);
    // Removing a missing name is NotFound, not success.
    EXPECT_EQ(removed_again.error().kind, IoErrorKind::NotFound);

    EXPECT_TRUE(fs.is_directory(box.path()));
    EXPECT_FALSE(fs.is_directory(taken));
    EXPECT_FALSE(fs.is_directory(box / "missing"));
    EXPECT_TRUE(fs.exists(taken));

    // Only a folder can be synced as one.
    EXPECT_TRUE(fs.sync_folder(box.path()));
    EXPECT_EQ(fs.sync_folder(box / "missing").error().kind, IoErrorKind::NotFound);
    EXPECT_EQ(fs.sync_folder(taken).error().kind, IoErrorKind::NotADirectory);
}

// A stored path may name a FIFO; opening one for reading would wait for a writer for ever.
TEST(SystemFile, SameFileNeverOpensAFifo) {
    test::Sandbox box;
    FileSystem& fs = system_file_system();
    const auto fifo = box / "pipe.quillo-part";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto regular = box.write_file("final.bin", "data");
    ASSERT_TRUE(fs.link(fifo, box / "pipe-link"));

    // same_file gives false whenever a FIFO is involved, even against itself or its own hard link.
    EXPECT_FALSE(same_file(fs, fifo, regular));
    EXPECT_FALSE(same_file(fs, regular, fifo));
    EXPECT_FALSE(same_file(fs, fifo, box / "pipe-link"));
    EXPECT_FALSE(same_file(fs, fifo, fifo));

    // status reports the type of a FIFO as not regular.
    auto status = fs.status(fifo);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->regular);
    auto regular_status = fs.status(regular);
    ASSERT_TRUE(regular_status);
    EXPECT_TRUE(regular_status->regular);
    EXPECT_FALSE(fs.status(box / "missing"));
}

TEST(SystemFile, ExtendedAttributes) {
    test::Sandbox box;
    FileSystem& fs = system_file_system();
    const auto file = box.write_file("f", "x");
    auto set = fs.set_xattr(file, "user.xdg.origin.url", "https://example.test/f");
    // A file system without user attributes skips the test rather than failing it.
    if (!set && set.error().kind == IoErrorKind::Unsupported) {
        GTEST_SKIP() << "the test folder's file system has no user attributes";
    }
    ASSERT_TRUE(set) << to_string(set.error());
    EXPECT_EQ(fs.get_xattr(file, "user.xdg.origin.url").value(), "https://example.test/f");
    ASSERT_TRUE(fs.set_xattr(file, "user.xdg.origin.url", "u"));  // replaces
    EXPECT_EQ(fs.get_xattr(file, "user.xdg.origin.url").value(), "u");
    auto missing = fs.get_xattr(file, "user.none");
    ASSERT_FALSE(missing);
    // An attribute that was never set is NotFound.
    EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
}

// A pwrite that writes at most three bytes per call and is interrupted once, to show that the
// loop puts every byte where it belongs.
int fake_calls = 0;
ssize_t short_pwrite(int fd, const void* data, std::size_t size, off_t offset) {
    // Only the second call fails, so the interrupt falls between two short writes.
    if (++fake_calls == 2) {
        errno = EINTR;
        return -1;
    }
    return ::pwrite(fd, data, std::min<std::size_t>(size, 3), offset);
}
// A write that makes no progress; the loop reports it as WriteZero.
ssize_t zero_pwrite(int, const void*, std::size_t, off_t) {
    return 0;
}
// Every call fails with ENOSPC, which comes back as the error.
ssize_t full_pwrite(int, const void*, std::size_t, off_t) {
    errno = ENOSPC;
    return -1;
}

TEST(WriteAllAt, GoesOnAfterShortAndInterruptedWrites) {
    test::Sandbox box;
    const auto path = box.write_file("f", "");
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The counter is global, so it is reset before use.
    fake_calls = 0;
    ASSERT_TRUE(detail::write_all_at(fd, bytes("abcdefghij"), 2, &short_pwrite));
    EXPECT_EQ(fake_calls, 5);  // 3 + EINTR + 3 + 3 + 1
    // Offset 2 in an empty file leaves two zero bytes before the ten written.
    EXPECT_EQ(box.read_file("f"), std::string("\0\0abcdefghij", 12));

    auto zero = detail::write_all_at(fd, bytes("a"), 0, &zero_pwrite);
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, IoErrorKind::WriteZero);
    auto full = detail::write_all_at(fd, bytes("a"), 0, &full_pwrite);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), io_error_from_errno(ENOSPC));
    // 2^63 does not fit in off_t, whose largest value is 2^63 - 1, so the result is FileTooLarge.
    auto beyond = detail::write_all_at(fd, bytes("a"), std::uint64_t{1} << 63, &::pwrite);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().kind, IoErrorKind::FileTooLarge);
    ::close(fd);
}

// A file system whose rename cannot refuse to replace falls back to a hard link. Only a link
// refused for want of hard links says that the folder cannot take the file; a full disk or a
// broken device is reported as what it is, so the user is not sent to another folder for it.
TEST(LinkAfterRenameError, OnlyMissingHardLinksAreUnsupported) {
    struct Case {
        int link_errno;
        IoError expected;
    };
    // The first argument is the rename's errno. Only EPERM, EOPNOTSUPP and ENOSYS from link become
    // Unsupported, carrying the rename's EINVAL as code; every other link errno comes back as its
    // own error.
    const Case cases[] = {
        {EPERM, IoError{IoErrorKind::Unsupported, EINVAL, {}}},
        {EOPNOTSUPP, IoError{IoErrorKind::Unsupported, EINVAL, {}}},
        {ENOSYS, IoError{IoErrorKind::Unsupported, EINVAL, {}}},
        {EEXIST, io_error_from_errno(EEXIST)},
        {ENOSPC, io_error_from_errno(ENOSPC)},
        {EDQUOT, io_error_from_errno(EDQUOT)},
        {EIO, io_error_from_errno(EIO)},
        {EMLINK, io_error_from_errno(EMLINK)},
        {ESTALE, io_error_from_errno(ESTALE)},
        {EACCES, io_error_from_errno(EACCES)},
        {EROFS, io_error_from_errno(EROFS)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(detail::link_after_rename_error(EINVAL, c.link_errno), c.expected)
            << std::strerror(c.link_errno);
    }
    EXPECT_EQ(to_string(detail::link_after_rename_error(EINVAL, ENOSPC)),
              "No space left on device (os error 28)");
}

TEST(FaultFileSystem, FailsTheNthWriteAcrossDuplicatesWithATornPrefix) {
    test::Sandbox box;
    FaultFileSystem fs;
    auto file = fs.create_new(box / "f");
    ASSERT_TRUE(file);
    auto dup = (*file)->duplicate();
    ASSERT_TRUE(dup);
    // The second write fails with ENOSPC after putting down its first 2 bytes.
    fs.arm(FaultOp::Write, Fault{.nth = 2, .errnum = ENOSPC, .written_before = 2});

    ASSERT_TRUE((*file)->write_all_at(bytes("aaaa"), 0));
    auto second = (*dup)->write_all_at(bytes("bbbb"), 4);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, IoErrorKind::StorageFull);
    // aaaa from the first write plus bb, the two bytes written before the fault.
    EXPECT_EQ(box.read_file("f"), "aaaabb");
    ASSERT_TRUE((*dup)->write_all_at(bytes("cc"), 6));  // one-shot: the next write works
    EXPECT_EQ(box.read_file("f"), "aaaabbcc");
    // The failed write is counted too.
    EXPECT_EQ(fs.calls(FaultOp::Write), 3u);
}

TEST(FaultFileSystem, SyncRenameLinkAndRepeatedFaults) {
    test::Sandbox box;
    FaultFileSystem fs;
    auto file = fs.create_new(box / "f");
    ASSERT_TRUE(file);

    fs.arm(FaultOp::Sync, Fault{.repeat = true});
    // A fault with no errno set gives EIO; with repeat it stays until disarm.
    EXPECT_EQ((*file)->sync_data().error(), io_error_from_errno(EIO));
    EXPECT_FALSE((*file)->sync_data());
    fs.disarm(FaultOp::Sync);
    EXPECT_TRUE((*file)->sync_data());

    fs.arm(FaultOp::Link, Fault{.errnum = EPERM});  // as on a file system without hard links
    EXPECT_EQ(fs.link(box / "f", box / "g").error().kind, IoErrorKind::PermissionDenied);
    EXPECT_FALSE(fs.exists(box / "g"));
    fs.arm(FaultOp::Rename, Fault{.errnum = EXDEV});
    EXPECT_EQ(fs.rename_no_replace(box / "f", box / "g").error().kind, IoErrorKind::CrossesDevices);
    // Without repeat a fault fires once, so the next rename succeeds.
    EXPECT_TRUE(fs.rename_no_replace(box / "f", box / "g"));
    EXPECT_TRUE(fs.exists(box / "g"));

    // nth = 2 fails only the second folder sync, and all three calls are counted.
    fs.arm(FaultOp::SyncFolder, Fault{.nth = 2});
    EXPECT_TRUE(fs.sync_folder(box.path()));
    EXPECT_EQ(fs.sync_folder(box.path()).error(), io_error_from_errno(EIO));
    EXPECT_TRUE(fs.sync_folder(box.path()));
    EXPECT_EQ(fs.calls(FaultOp::SyncFolder), 3u);

    fs.arm(FaultOp::SetLength, Fault{.errnum = EROFS});
    EXPECT_EQ((*file)->set_length(0).error().kind, IoErrorKind::ReadOnlyFilesystem);

    fs.arm(FaultOp::Create, Fault{.errnum = EACCES});
    EXPECT_EQ(fs.create_new(box / "h").error().kind, IoErrorKind::PermissionDenied);
    // A failed create leaves no file behind.
    EXPECT_FALSE(fs.exists(box / "h"));
}

}  // namespace
}  // namespace quillo::platform
