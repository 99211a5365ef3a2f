// The blob store on a temporary user cache directory: file names and
// contents, enumeration rules, clearing, the I/O thread's writes at Close,
// writes that fail at each step (injected, and on a full disk) and reads
// over the size limit or failing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/durable_file.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "eventually.h"
#include "file_faults.h"
#include "process.h"
#include "video_core/cache_storage.h"

namespace {

namespace fs = std::filesystem;

// Info lines ("Cache dumped") are read from the log.
[[maybe_unused]] const int kInfoLog = setenv("KW_GPU_LOG", "info", 1);

std::string Captured(auto&& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

std::vector<u8> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The injected fault: errno `error` at `step` for paths that end in `suffix`.
struct Fault {
    Common::FS::FileStep step = Common::FS::FileStep::Open;
    int error = 0;
    std::string suffix;
};
std::mutex fault_mutex;
Fault fault;
std::vector<std::pair<Common::FS::FileStep, std::string>> steps_seen;

int Inject(Common::FS::FileStep step, const fs::path& path) {
    std::scoped_lock lock{fault_mutex};
    steps_seen.emplace_back(step, path.filename().string());
    return step == fault.step && path.string().ends_with(fault.suffix) ? fault.error : 0;
}

void SetFault(Fault f) {
    std::scoped_lock lock{fault_mutex};
    fault = std::move(f);
    steps_seen.clear();
    kwtest::SetFileFault(Inject);
}

void ClearFault() {
    kwtest::SetFileFault(nullptr);
    std::scoped_lock lock{fault_mutex};
    fault = {};
}

bool HasTemporaryFile(const fs::path& dir) {
    for (const fs::directory_entry& entry : fs::directory_iterator{dir}) {
        if (entry.path().extension() == ".tmp") {
            return true;
        }
    }
    return false;
}

class BlobStore : public testing::Test {
protected:
    void TearDown() override { ClearFault(); }

    void SetUp() override {
        Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
        info.initialized = true;
        info.game_serial = "ABCD12345";
        fs::create_directories(fs::path(root.path()) / "cache");
        Common::FS::SetUserPath(Common::FS::PathType::Cache, fs::path(root.path()) / "cache");
        dir = fs::path(root.path()) / "cache" / "ABCD12345";
    }

    kwtest::TempDir root;
    fs::path dir;
    Storage::DataBase store;
};

TEST(BlobStoreNames, ExtensionsAndDirectory) {
    EXPECT_STREQ(Storage::GetBlobFileExtension(Storage::BlobType::ShaderMeta), "meta");
    EXPECT_STREQ(Storage::GetBlobFileExtension(Storage::BlobType::ShaderSpirv), "spv");
    EXPECT_STREQ(Storage::GetBlobFileExtension(Storage::BlobType::PipelineData), "key");
    EXPECT_STREQ(Storage::GetBlobFileExtension(Storage::BlobType::Control), "bin");
    Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    info.initialized = true;
    for (const char* serial : {"ABCD12345", "UNKNOWN"}) {
        info.game_serial = serial;
        EXPECT_EQ(Storage::CacheDirectory(), Common::FS::GetUserPath(Common::FS::PathType::Cache) / serial);
    }
    EXPECT_EQ(Common::FS::GetUserPath(Common::FS::PathType::Cache).filename(), "cache");
}

TEST_F(BlobStore, SavesOnlyWhileOpenAndLandsByRename) {
    EXPECT_FALSE(store.Save(Storage::BlobType::ShaderMeta, "x", std::vector<u8>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(dir));
    store.Open();
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(store.Save(Storage::BlobType::ShaderMeta, "x", std::vector<u8>{1, 2, 3}));
    EXPECT_TRUE(Eventually([&] { return fs::exists(dir / "x.meta"); }));
    EXPECT_EQ(FileBytes(dir / "x.meta"), (std::vector<u8>{1, 2, 3}));
    EXPECT_FALSE(fs::exists(dir / "x.meta.tmp"));

    // The later save replaces the earlier; a dotted name loses its suffix.
    store.Save(Storage::BlobType::ShaderMeta, "x", std::vector<u8>{9});
    store.Save(Storage::BlobType::ShaderSpirv, "a.b", std::vector<u32>{0x07230203, 5});
    store.Close();
    EXPECT_EQ(FileBytes(dir / "x.meta"), (std::vector<u8>{9}));
    EXPECT_EQ(FileBytes(dir / "a.spv"), (std::vector<u8>{3, 2, 0x23, 7, 5, 0, 0, 0}));
}

TEST_F(BlobStore, LoadsWholeElements) {
    store.Open();
    WriteFile(dir / "ten.bin", "0123456789");
    std::vector<u32> words{42};
    store.Load(Storage::BlobType::Control, "ten", words);
    EXPECT_EQ(words.size(), 2u);
    std::vector<u8> bytes{1};
    Captured([&] { store.Load(Storage::BlobType::Control, "never", bytes); });
    EXPECT_TRUE(bytes.empty());
    store.Close();
    std::vector<u8> untouched{7};
    store.Load(Storage::BlobType::Control, "ten", untouched);
    EXPECT_EQ(untouched, std::vector<u8>{7});
}

// A new store has no control blobs yet: their absence is an info line. A
// missing record that another one names, or a control blob that is there
// but cannot be opened, stays an error.
TEST_F(BlobStore, AMissingControlBlobIsNewsAMissingRecordAnError) {
    store.Open();
    std::vector<u8> bytes{1};
    std::string log = Captured([&] { store.Load(Storage::BlobType::Control, "profile", bytes); });
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(log.find("<Error>"), std::string::npos) << log;
    EXPECT_NE(log.find("<Info>"), std::string::npos) << log;
    EXPECT_NE(log.find("Shader cache: no " + (dir / "profile.bin").string() + " yet; a new store starts"),
              std::string::npos)
        << log;

    log = Captured([&] { store.Load(Storage::BlobType::ShaderMeta, "named", bytes); });
    EXPECT_EQ(Count(log, "<Error>"), 1u) << log;
    EXPECT_NE(log.find("Failed to open the file at path=" + (dir / "named.meta").string()), std::string::npos) << log;

    WriteFile(dir / "locked.bin", "x");
    SetFault({Common::FS::FileStep::Open, EACCES, "locked.bin"});
    log = Captured([&] { store.Load(Storage::BlobType::Control, "locked", bytes); });
    ClearFault();
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(Count(log, "<Error>"), 1u) << log;
    store.Close();
}

TEST_F(BlobStore, EnumerationRules) {
    store.Open();
    WriteFile(dir / "x.meta", "m");
    WriteFile(dir / "x.nometa", "n");
    WriteFile(dir / "x.meta.tmp", "t");
    WriteFile(dir / "y.spv", "s");
    EXPECT_EQ(store.CountBlobs(Storage::BlobType::ShaderMeta), 2u);
    EXPECT_EQ(store.ListBlobs(Storage::BlobType::ShaderMeta), std::vector<std::string>{"x"});
    std::vector<std::string> visited;
    store.ForEachBlob(Storage::BlobType::ShaderMeta,
                      [&](std::vector<u8>&& data) { visited.emplace_back(data.begin(), data.end()); });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::string>{"m", "n"}));
    u32 visits = 0;
    store.ForEachBlob(Storage::BlobType::ShaderMeta, [&](std::vector<u8>&&) { ++visits; }, [] { return true; });
    EXPECT_EQ(visits, 0u);
    store.Close();
    EXPECT_TRUE(store.ListBlobs(Storage::BlobType::ShaderMeta).empty());
    EXPECT_EQ(store.CountBlobs(Storage::BlobType::ShaderMeta), 2u);
}

TEST_F(BlobStore, ClearRemovesFilesNotDirectories) {
    store.Open();
    for (const char* name : {"a.meta", "b.spv", "c.key", "d.meta.tmp"}) {
        WriteFile(dir / name, "z");
    }
    fs::create_directories(dir / "pipeline-binaries");
    WriteFile(dir / "pipeline-binaries" / "kept", "k");
    const std::string log = Captured([&] { store.Clear(); });
    EXPECT_NE(log.find("Pipeline cache cleared (4 files): it is rebuilt for this build"), std::string::npos) << log;
    EXPECT_TRUE(fs::exists(dir / "pipeline-binaries" / "kept"));
    EXPECT_EQ(store.CountBlobs(Storage::BlobType::ShaderMeta), 0u);
    store.Close();
}

TEST_F(BlobStore, CloseWritesEverythingQueuedAndLogsOnce) {
    store.Open();
    for (u32 i = 0; i < 200; ++i) {
        store.Save(Storage::BlobType::PipelineData, "p" + std::to_string(i), std::vector<u8>(1000, u8(i)));
    }
    const std::string log = Captured([&] {
        store.Close();
        store.Close();
    });
    EXPECT_EQ(Count(log, "Cache dumped"), 1u) << log;
    EXPECT_EQ(store.CountBlobs(Storage::BlobType::PipelineData), 200u);
    EXPECT_EQ(FileBytes(dir / "p199.key"), std::vector<u8>(1000, 199));

    // Reopened: a new thread takes saves again.
    store.Open();
    EXPECT_TRUE(store.Save(Storage::BlobType::Control, "again", std::vector<u8>{1}));
    store.Close();
    EXPECT_TRUE(fs::exists(dir / "again.bin"));
}

// Each step of a write failing over a good blob: the blob stays byte for
// byte, no temporary file is left, and one warning names the file. A failed
// directory sync comes after the rename: the new content is in place.
TEST_F(BlobStore, AFailedWriteStepKeepsThePreviousBlob) {
    using Common::FS::FileStep;
    const std::vector<u8> good{1, 2, 3, 4};
    const std::vector<u8> next(100, 7);
    const std::pair<FileStep, int> rows[] = {
        {FileStep::Open, EACCES}, {FileStep::Write, ENOSPC}, {FileStep::Commit, EIO},
        {FileStep::Close, EDQUOT}, {FileStep::Rename, EXDEV}, {FileStep::SyncDirectory, EIO},
    };
    for (const auto& [step, error] : rows) {
        const std::string name = Common::FS::FileStepName(step);
        store.Open();
        store.Save(Storage::BlobType::ShaderMeta, "x", std::vector<u8>(good));
        Captured([&] { store.Close(); });
        store.Open();
        SetFault({step, error, step == FileStep::SyncDirectory ? "ABCD12345" : "x.meta.tmp"});
        // The store's thread may write (and report) as soon as the blob is saved.
        const std::string log = Captured([&] {
            store.Save(Storage::BlobType::ShaderMeta, "x", std::vector<u8>(next));
            store.Close();
        });
        ClearFault();
        const std::string file = (dir / "x.meta").string();
        const std::string reason = "(" + name + ": " + std::strerror(error) + ")";
        if (step == FileStep::SyncDirectory) {
            EXPECT_EQ(FileBytes(dir / "x.meta"), next);
            EXPECT_NE(log.find("Shader cache: " + file + " was written but its directory could not be synced " +
                               reason),
                      std::string::npos)
                << log;
        } else {
            EXPECT_EQ(FileBytes(dir / "x.meta"), good) << name;
            EXPECT_NE(log.find("Shader cache: write of " + file + " failed " + reason + "; the previous file is kept"),
                      std::string::npos)
                << name << "\n" << log;
        }
        EXPECT_FALSE(HasTemporaryFile(dir)) << name;
        EXPECT_EQ(Count(log, "Shader cache: "), 1u) << name << "\n" << log;
    }
}

// The order a write takes: the file's data is committed before the rename,
// and the directory after it.
TEST_F(BlobStore, AWriteCommitsBeforeItsRenameAndTheDirectoryAfter) {
    using Common::FS::FileStep;
    store.Open();
    SetFault({});
    store.Save(Storage::BlobType::ShaderSpirv, "s", std::vector<u32>(3000, 0x07230203));
    Captured([&] { store.Close(); });
    ClearFault();
    std::vector<FileStep> order;
    for (const auto& [step, file] : steps_seen) {
        if (order.empty() || order.back() != step) {
            order.push_back(step);
        }
        EXPECT_EQ(file, step == FileStep::SyncDirectory ? "ABCD12345" : "s.spv.tmp");
    }
    EXPECT_EQ(order, (std::vector<FileStep>{FileStep::Open, FileStep::Write, FileStep::Commit, FileStep::Close,
                                            FileStep::Rename, FileStep::SyncDirectory}));
    EXPECT_EQ(fs::file_size(dir / "s.spv"), 12000u);
}

TEST_F(BlobStore, RepeatedFailuresPrintOneLineInAHundred) {
    store.Open();
    SetFault({Common::FS::FileStep::Write, ENOSPC, ".tmp"});
    const std::string log = Captured([&] {
        for (u32 i = 0; i < 500; ++i) {
            store.Save(Storage::BlobType::PipelineData, "p" + std::to_string(i), std::vector<u8>(64, 1));
        }
        store.Close();
    });
    ClearFault();
    const std::size_t lines = Count(log, "Shader cache: write of ");
    EXPECT_GE(lines, 2u) << log;
    EXPECT_LE(lines, 6u) << log;
    EXPECT_NE(log.find("more writes failed the same way"), std::string::npos) << log;
    EXPECT_EQ(store.CountBlobs(Storage::BlobType::PipelineData), 0u);
}

// A file over the limit is not read (a sparse one costs no disk); a read
// error skips the file. Both with a line, neither stops the process.
TEST_F(BlobStore, ReadsOverTheLimitOrFailingAreSkipped) {
    store.Open();
    const fs::path huge = dir / "g_huge.key";
    std::ofstream{huge};
    fs::resize_file(huge, Storage::MaxBlobSize + 1);
    WriteFile(dir / "fine.key", "ok");
    std::vector<u8> bytes{1};
    std::string log = Captured([&] { store.Load(Storage::BlobType::PipelineData, "g_huge", bytes); });
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(log.find("Shader cache: " + huge.string() + " is 67108865 bytes, over the 64 MiB limit; skipped"),
              std::string::npos)
        << log;
    std::vector<std::pair<std::string, std::size_t>> visited;
    log = Captured([&] {
        store.ForEachBlob(Storage::BlobType::PipelineData, [&](const std::string& name, std::vector<u8>&& data) {
            visited.emplace_back(name, data.size());
        });
    });
    std::sort(visited.begin(), visited.end());
    EXPECT_EQ(visited, (std::vector<std::pair<std::string, std::size_t>>{{"fine", 2}, {"g_huge", 0}}));

    WriteFile(dir / "m.meta", "meta");
    SetFault({Common::FS::FileStep::Read, EIO, "m.meta"});
    log = Captured([&] { store.Load(Storage::BlobType::ShaderMeta, "m", bytes); });
    ClearFault();
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(log.find("Shader cache: " + (dir / "m.meta").string() + " could not be read (read: " +
                       std::strerror(EIO) + "); skipped"),
              std::string::npos)
        << log;
    store.Close();
}

// Mounts a 256 KiB tmpfs on dir in a user and a mount namespace of this
// (single-threaded, forked) process; false where the kernel refuses.
bool MountSmallDisk(const fs::path& dir) {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return false;
    }
    const auto put = [](const char* file, const std::string& text) {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (fd >= 0) {
            close(fd);
        }
        return ok;
    };
    if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return false;
    }
    return mount("none", dir.c_str(), "tmpfs", 0, "size=256k") == 0;
}

// Fills the disk: a filler file grows until the device is full.
void FillDisk(const fs::path& dir) {
    const int fd = open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const std::vector<char> block(4096, 'f');
    while (fd >= 0 && write(fd, block.data(), block.size()) > 0) {
    }
    // The last partial block.
    while (fd >= 0 && write(fd, block.data(), 1) > 0) {
    }
    if (fd >= 0) {
        close(fd);
    }
}

// The store on a full disk: a 256 KiB tmpfs of its own where the kernel
// allows it, else ENOSPC injected at the file system calls. Every
// failed write keeps the previous blob and leaves no temporary file, the
// warnings stay few, and the next start reads every complete record.
TEST_F(BlobStore, AFullDiskCostsOnlyTheWritesThatDoNotFit) {
    fs::create_directories(dir);
    const kwtest::Result r = kwtest::run_in_child([&]() -> int {
        const bool tmpfs = MountSmallDisk(dir);
        std::printf("full disk: %s\n", tmpfs ? "tmpfs of 256 KiB" : "injected ENOSPC");
        const std::vector<u32> old_spirv(1024, 0x07230203);
        const std::vector<u8> old_meta(100, 3);
        Storage::DataBase disk;
        disk.Open();
        disk.Save(Storage::BlobType::ShaderSpirv, "big", std::vector<u32>(old_spirv));
        disk.Save(Storage::BlobType::ShaderMeta, "m", std::vector<u8>(old_meta));
        disk.Close();
        const auto full = [&](Common::FS::FileStep step, const char* suffix) {
            if (tmpfs) {
                FillDisk(dir);
            } else {
                SetFault({step, ENOSPC, suffix});
            }
        };
        disk.Open();
        // A large module: the device fills during its data.
        full(Common::FS::FileStep::Write, "big.spv.tmp");
        disk.Save(Storage::BlobType::ShaderSpirv, "big", std::vector<u32>(60000, 1));
        disk.Close();
        std::printf("spv kept %d\n", FileBytes(dir / "big.spv").size() == old_spirv.size() * 4 &&
                                         std::memcmp(FileBytes(dir / "big.spv").data(), old_spirv.data(),
                                                     old_spirv.size() * 4) == 0);
        // A 100-byte meta record: when injected, at its commit; on tmpfs the
        // full device answers its data already.
        disk.Open();
        full(Common::FS::FileStep::Commit, "m.meta.tmp");
        disk.Save(Storage::BlobType::ShaderMeta, "m", std::vector<u8>(100, 9));
        disk.Close();
        std::printf("meta kept %d\n", FileBytes(dir / "m.meta") == old_meta);
        // 500 writes on the full disk.
        disk.Open();
        full(Common::FS::FileStep::Write, ".tmp");
        for (u32 i = 0; i < 500; ++i) {
            disk.Save(Storage::BlobType::PipelineData, "p" + std::to_string(i), std::vector<u8>(2048, 1));
        }
        disk.Close();
        std::printf("temporary files %d\n", HasTemporaryFile(dir));
        // The next start, the disk still full.
        Storage::DataBase next;
        next.Open();
        std::vector<u32> spirv;
        std::vector<u8> meta;
        next.Load(Storage::BlobType::ShaderSpirv, "big", spirv);
        next.Load(Storage::BlobType::ShaderMeta, "m", meta);
        std::printf("loaded %d\n", spirv == old_spirv && meta == old_meta);
        next.Close();
        ClearFault();
        return 0;
    });
    std::printf("%s", r.out.c_str());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(kwtest::has_line(r.out, "full disk: tmpfs of 256 KiB") || kwtest::has_line(r.out, "full disk: injected ENOSPC"))
        << r.out;
    for (const char* line : {"spv kept 1", "meta kept 1", "temporary files 0", "loaded 1"}) {
        EXPECT_TRUE(kwtest::has_line(r.out, line)) << line << "\n" << r.out << r.err;
    }
    EXPECT_NE(r.err.find("Shader cache: write of " + (dir / "big.spv").string() + " failed ("), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Shader cache: write of " + (dir / "m.meta").string() + " failed ("), std::string::npos)
        << r.err;
    EXPECT_LE(Count(r.err, "Shader cache: write of "), 8u) << r.err;
    EXPECT_LE(Count(r.err, "Shader cache: write of " + (dir / "p").string()), 6u) << r.err;
}

} // namespace
