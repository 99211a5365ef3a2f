// The blob store on a temporary user cache directory: file names and
// contents, enumeration rules, clearing, and the I/O thread's writes at
// Close.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "eventually.h"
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

class BlobStore : public testing::Test {
protected:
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

} // namespace
