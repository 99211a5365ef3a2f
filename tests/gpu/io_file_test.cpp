/*
 * Exercises file opening, reading, writing and directory searching on real files under temporary
 * directories. Cases that log or stop the process run in a child: the lambda's return value comes
 * back as the exit status and standard error comes back as text, so the parent can compare both
 * and outlive a stop. Inside a child the gtest checks are replaced by return codes, with 0 for
 * success. The other cases check results directly in the test process.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/io_file.h"
#include "common/path_util.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using Common::FS::FileAccessMode;
using Common::FS::FileType;
using Common::FS::IOFile;
using Common::FS::SeekOrigin;

// Searching backwards from position 0 can only match at index 0, so the rest of the text is never
// scanned.
bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

TEST(IOFile, OpeningAMissingFileFailsWithOneErrorLine) {
    kwtest::TempDir dir;
    const std::string missing = dir.file("missing.bin");
    // None of these three modes may create the file; the exists check at the end of each pass
    // proves it, and also keeps the next mode's precondition true.
    for (const FileAccessMode mode : {FileAccessMode::Read, FileAccessMode::Write, FileAccessMode::ReadWrite}) {
        const auto r = kwtest::run_in_child([&] {
            IOFile file(missing, mode, FileType::BinaryFile);
            // A closed file answers every call with its closed value, silently.
            const bool closed = !file.IsOpen() && file.GetSize() == 0 && !file.Flush() && !file.Seek(1) &&
                                file.Tell() == 0 && file.ReadString(4).empty() && file.WriteRaw<char>("ab", 2) == 0;
            return closed ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0);
        const auto lines = kwtest::lines_of(r.err);
        // One line in total means the open logged and the seven calls on the closed file did not.
        // It has to be an ASSERT, since lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u) << r.err;
        EXPECT_TRUE(StartsWith(lines[0], "GPU [Common.Filesystem] <Error> io_file.cpp:")) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" Open: Failed to open the file at path=" + missing +
                                       ", error_message=No such file or directory"))
            << lines[0];
        EXPECT_FALSE(fs::exists(missing));
    }
}

TEST(IOFile, OpenReturnsErrno) {
    kwtest::TempDir dir;
    const auto r = kwtest::run_in_child([&] {
        IOFile file;
        // Each failing step has its own exit code, 1 to 3, so the status tells which one broke.
        if (file.Open(dir.file("none"), FileAccessMode::Read) != ENOENT) {
            return 1;
        }
        // A mode outside the table gives no stream.
        if (file.Open(dir.file("x"), static_cast<FileAccessMode>(6)) == 0 || file.IsOpen()) {
            return 2;
        }
        return file.Open(dir.file("made"), FileAccessMode::Create) == 0 && file.IsOpen() ? 0 : 3;
    });
    EXPECT_EQ(r.status, 0);
    // One line for each of the two refused opens; the successful Create adds none.
    EXPECT_EQ(kwtest::lines_of(r.err).size(), 2u) << r.err;
}

TEST(IOFile, CreateWriteSizeSeekAndRead) {
    kwtest::TempDir dir;
    const std::string path = dir.file("data.bin");
    {
        // The inner scope closes this writer before the same path is opened for reading below.
        IOFile file(path, FileAccessMode::Create, FileType::BinaryFile);
        ASSERT_TRUE(file.IsOpen());
        EXPECT_EQ(fs::file_size(path), 0u);
        const std::string text = "0123456789";
        EXPECT_EQ(file.WriteSpan(std::span<const char>(text)), 10u);
        EXPECT_EQ(file.GetSize(), 10u); // the buffered bytes are flushed first
        EXPECT_EQ(file.Tell(), 10);
        EXPECT_TRUE(file.Commit());
        // Growing to 12 and cutting back to 10 leaves just the ten digits; without the cut the
        // later read of up to 100 characters would return two extra bytes.
        EXPECT_TRUE(file.SetSize(12));
        EXPECT_EQ(file.GetSize(), 12u);
        EXPECT_TRUE(file.SetSize(10));
        // Asking twice must give the same value, not a new one for each call.
        EXPECT_EQ(file.GetFileMapping(), file.GetFileMapping());
        EXPECT_GT(file.GetFileMapping(), 2);
    }
    IOFile file(path, FileAccessMode::Read, FileType::BinaryFile);
    ASSERT_TRUE(file.IsOpen());
    // Asking for more than the file holds gives a short string, not a failure.
    EXPECT_EQ(file.ReadString(100), "0123456789");
    // Three before the end of ten bytes is offset 7, so the next two characters are '7' and '8'.
    EXPECT_TRUE(file.Seek(-3, SeekOrigin::End));
    EXPECT_EQ(file.ReadString(2), "78");
    EXPECT_TRUE(file.Seek(1, SeekOrigin::SetOrigin));
    // Relative to offset 1 this lands on 3, where the bytes are '3' to '6' (0x33 to 0x36). Read as
    // a little-endian word they make 0x36353433. ReadRaw counts elements, so the result is 1 and
    // not 4.
    EXPECT_TRUE(file.Seek(2, SeekOrigin::CurrentPosition));
    u32 word = 0;
    EXPECT_EQ(file.ReadRaw<u32>(&word, 1), 1u);
    EXPECT_EQ(word, 0x36353433u);

    // The move hands the stream over: the source must report closed, so that only one object
    // closes it.
    IOFile moved(std::move(file));
    EXPECT_TRUE(moved.IsOpen());
    EXPECT_FALSE(file.IsOpen());
    moved.Close();
    moved.Close(); // idempotent
    EXPECT_FALSE(moved.IsOpen());
}

TEST(IOFile, AppendAndUnlink) {
    kwtest::TempDir dir;
    const std::string path = dir.file("log.txt");
    // Each pass opens and closes the file anew. The second must add to the first one's bytes,
    // giving 2 * 2 = 4.
    for (int i = 0; i < 2; ++i) {
        IOFile file(path, FileAccessMode::Append, FileType::TextFile);
        EXPECT_EQ(file.WriteRaw<char>("ab", 2), 2u);
    }
    // Write mode keeps existing content: a truncating open would make the size 0.
    IOFile file(path, FileAccessMode::Write, FileType::BinaryFile);
    EXPECT_EQ(file.GetSize(), 4u);
    // Unlinking removes the name at once, while the open stream stays usable.
    file.Unlink();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(file.IsOpen());
}

TEST(IOFile, StreamErrorsAndImpossibleOriginStopTheProcess) {
    kwtest::TempDir dir;
    const std::string path = dir.file("w.bin");
    const auto read = kwtest::run_in_child([&] {
        IOFile file(path, FileAccessMode::Create, FileType::BinaryFile);
        char byte;
        file.ReadRaw<char>(&byte, 1); // the stream is write-only
        return 0;
    });
    // Status 23 instead of the lambda's 0 shows that the failed read never returned to it.
    EXPECT_EQ(read.status, 23);
    EXPECT_NE(read.err.find("Assertion Failed!\nFailed to read file, error = Bad file descriptor\nSTOP: "),
              std::string::npos)
        << read.err;

    const auto seek = kwtest::run_in_child([&] {
        IOFile file(path, FileAccessMode::Create, FileType::BinaryFile);
        file.Seek(0, static_cast<SeekOrigin>(3));
        return 0;
    });
    EXPECT_EQ(seek.status, 23);
    EXPECT_NE(seek.err.find(" Seek: Unreachable code!\nImpossible SeekOrigin 3\nSTOP: "), std::string::npos)
        << seek.err;
}

TEST(PathHelpers, ValidatePathBounds) {
    // The length limit lies between 1023, accepted, and 1024, refused. The && chain runs left to
    // right, which fixes the order of the two log lines checked below.
    const auto r = kwtest::run_in_child([] {
        const bool ok = Common::FS::ValidatePath(std::string(1023, 'a')) &&
                        !Common::FS::ValidatePath(std::string(1024, 'a')) && !Common::FS::ValidatePath("");
        return ok ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    const auto lines = kwtest::lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("Input path is too long, path=" + std::string(1024, 'a')));
    EXPECT_TRUE(lines[1].ends_with("Input path is empty, path="));
}

TEST(PathHelpers, DirectorySizeAndGameSearch) {
    kwtest::TempDir dir;
    const fs::path root = dir.path();
    EXPECT_EQ(Common::FS::GetDirectorySize(root / "none"), 0u);
    dir.write("a.bin", std::string(100, 'a'));
    fs::create_directories(root / "sub" / "CUSA00001" / "sce_sys");
    dir.write("sub/CUSA00001/sce_sys/param.sfo", std::string(20, 's'));
    dir.write("sub/CUSA00001/eboot.bin", std::string(30, 'e'));
    fs::create_symlink(root / "a.bin", root / "link.bin");      // counts with its target's size
    fs::create_directory_symlink(root / "sub", root / "loop"); // not followed
    // 100 for a.bin, 100 for the link to it, 20 and 30 for the files under sub. Following the
    // directory link would count those last two again and give 300.
    EXPECT_EQ(Common::FS::GetDirectorySize(root), 250u);

    // Through sub/ or the link to it, whichever the listing gives first.
    const auto found = Common::FS::FindGameByID(root, "CUSA00001", 2);
    ASSERT_TRUE(found.has_value());
    // Compares file identity, because the path found may run through loop and then differ as text.
    EXPECT_TRUE(fs::equivalent(*found, root / "sub" / "CUSA00001" / "eboot.bin"));
    EXPECT_EQ(Common::FS::FindGameByID(root, "CUSA00001", 0), std::nullopt); // one level too deep
    // Depth 0 still looks at the direct children of the starting directory.
    EXPECT_EQ(Common::FS::FindGameByID(root / "sub", "CUSA00001", 0), root / "sub" / "CUSA00001" / "eboot.bin");
    // A starting directory that itself bears the ID is a match too.
    EXPECT_EQ(Common::FS::FindGameByID(root / "sub" / "CUSA00001", "CUSA00001", 0),
              root / "sub" / "CUSA00001" / "eboot.bin");
    EXPECT_EQ(Common::FS::FindGameByID(root, "CUSA00001", -1), std::nullopt);
    EXPECT_EQ(Common::FS::FindGameByID(root, "CUSA00002", 5), std::nullopt);
}

} // namespace
