// Every reader of the GPU library handed a FIFO, a directory, a huge sparse
// file or a link to /dev/urandom where its file belongs: each returns (a
// FIFO would block an open, the device would never end, the sparse file
// would be read into 64 GiB), says so in a line, and the run goes on. Each
// row runs in a child under an alarm, so a hang fails the row.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/durable_file.h"
#include "eventually.h"
#include "hostile_files.h"
#include "kw_settings.h"
#include "overlay/kw_overlay.h"
#include "overlay/kw_ui.h"
#include "process.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/upscaling/vk_preset_file.h"

namespace {

namespace fs = std::filesystem;
using kwtest::Hostile;

// What a reader made of the file: false for a hang or a crash (the child's
// status), the text it printed for the line.
struct Reader {
    const char* name;
    const char* file; // the name the reader looks for in the folder
    // Reads the file at path; 0 when it came back as it should.
    std::function<int(const std::string& path)> read;
    // The line, for every kind but the sparse file and for it.
    std::function<std::string(const std::string& path, Hostile kind)> line;
    bool removes; // an entry of the store that never heals goes, once
};

std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int StoreRead(Storage::BlobType type, const std::string& path) {
    fs::path stem = fs::path(path).replace_extension();
    std::vector<u8> out;
    Storage::LoadVector(type, stem, out);
    return out.empty() ? 0 : 1;
}

std::string StoreLine(const std::string& path, Hostile kind) {
    return kind == Hostile::Sparse ? "Shader cache: " + path + " is 68719476736 bytes, over the 64 MiB limit; skipped"
                                   : "Shader cache: " + path + " is not a regular file; removed";
}

// The preset file's reader runs on its own thread and prints there: the
// child watches its own standard output, sent to a file, for the line.
int PresetRead(const std::string& path, const std::string& expected) {
    const std::string out = path + ".out";
    if (!std::freopen(out.c_str(), "w", stdout)) {
        return 3;
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const int preset = KwSettings::Get()->preset;
    // Returns at once: the frame that asks never waits for the file.
    const auto asked = std::chrono::steady_clock::now();
    Vulkan::PresetFile::RequestRead(path.c_str());
    if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(1)) {
        return 4;
    }
    const bool said = Eventually([&] { return ReadText(out).find(expected) != std::string::npos; });
    // A second request of the same broken file says nothing new.
    Vulkan::PresetFile::RequestRead(path.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string text = ReadText(out);
    std::fputs(text.c_str(), stderr);
    const bool once = text.find(expected) == text.rfind(expected);
    return said && once && KwSettings::Get()->preset == preset ? 0 : 5;
}

std::string PresetLine(const std::string& path, Hostile kind) {
    return "Upscaler: preset file " + path + " not read: " +
           (kind == Hostile::Sparse ? "larger than 4096 bytes" : "not a regular file");
}

std::string FontLine(const std::string& path, Hostile kind) {
    return "Overlay: CJK font " + path + " not used: " +
           (kind == Hostile::Sparse ? "larger than 64 MiB" : "not a regular file");
}

const Reader kReaders[] = {
    {"shader record", "0123456789abcdef.meta",
     [](const std::string& path) { return StoreRead(Storage::BlobType::ShaderMeta, path); }, StoreLine, true},
    {"cache profile", "profile.bin",
     [](const std::string& path) { return StoreRead(Storage::BlobType::Control, path); }, StoreLine, true},
    {"pipeline binary", "0123456789abcdef.bin",
     [](const std::string& path) { return Vulkan::PipelineBinaryCache::ReadFile(path) ? 1 : 0; },
     [](const std::string& path, Hostile kind) {
         return kind == Hostile::Sparse ? "Pipeline binaries: " + path + " is 68719476736 bytes, over the limit; skipped"
                                        : "Pipeline binaries: " + path + " is not a regular file; removed";
     },
     true},
    {"preset file", "preset", [](const std::string& path) { return 0 * static_cast<int>(path.size()); },
     PresetLine, false},
    {"CJK font", "font.ttc",
     [](const std::string& path) {
         const bool found = !KwUi::FindChineseFontAmong({path}).path.empty();
         std::fflush(stdout);
         return found || KwUi::UsableFont(path) ? 1 : 0;
     },
     FontLine, false},
    {"PNG picture", "icon0.png",
     [](const std::string& path) {
         KwPng::Image image;
         // The caller's line: "save list: no picture from ..." (dialogs).
         return KwPng::LoadRgba(path.c_str(), image) || !image.empty() ? 1 : 0;
     },
     nullptr, false},
};

TEST(HostileFiles, EveryReaderReturnsWithALine) {
    for (const Reader& reader : kReaders) {
        for (const kwtest::HostileCase& c : kwtest::kHostileFiles) {
            SCOPED_TRACE(std::string(reader.name) + " / " + c.name);
            const kwtest::TempDir dir;
            const std::string path = dir.file(reader.file);
            ASSERT_TRUE(kwtest::MakeHostile(c.kind, path));
            const std::string line = reader.line ? reader.line(path, c.kind) : "";
            const kwtest::Result r = kwtest::run_in_child([&] {
                // A reader that blocks is ended here: status 128 + SIGALRM.
                ::alarm(20);
                if (std::string(reader.name) == "preset file") {
                    return PresetRead(path, line);
                }
                return reader.read(path);
            });
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            if (reader.line) {
                EXPECT_NE((r.out + r.err).find(line), std::string::npos) << line << "\n" << r.out << r.err;
            }
            std::error_code error;
            const bool there = fs::symlink_status(path, error).type() != fs::file_type::not_found;
            EXPECT_EQ(there, !(reader.removes && c.kind != Hostile::Sparse)) << "removed once, so no line at every start";
        }
    }
}

// The one opener refuses what is not a regular file before a byte is read or
// written: a FIFO in the way of a write is not waited on, a device is not
// truncated, and WriteWhole leaves either.
TEST(HostileFiles, OpenerAndWriterRefuseWhatIsNotARegularFile) {
    for (const kwtest::HostileCase& c : kwtest::kHostileFiles) {
        if (c.kind == Hostile::Sparse) {
            continue; // a regular file
        }
        SCOPED_TRACE(c.name);
        const kwtest::TempDir dir;
        const std::string path = dir.file("target");
        ASSERT_TRUE(kwtest::MakeHostile(c.kind, path));
        const kwtest::Result r = kwtest::run_in_child([&] {
            ::alarm(20);
            int fd = -1;
            const Common::FS::FileResult read = Common::FS::OpenRegular(path, O_RDONLY, fd);
            const u8 byte = 1;
            const Common::FS::FileResult write = Common::FS::WriteWhole(path, {&byte, 1});
            std::printf("%s / %s\n", read.Text().c_str(), write.Text().c_str());
            return fd < 0 && read.step == Common::FS::FileStep::Type && !write ? 0 : 1;
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // A FIFO without a reader and a directory are refused by the open
        // for writing itself, which does not wait.
        const char* const write = c.kind == Hostile::Directory ? "open: Is a directory"
                                  : c.kind == Hostile::Fifo    ? "open: No such device or address"
                                                               : "not a regular file";
        EXPECT_EQ(r.out, std::string("not a regular file / ") + write + "\n");
        std::error_code error;
        EXPECT_NE(fs::symlink_status(path, error).type(), fs::file_type::not_found) << "left alone";
    }
}

// A PNG's size is read from its header before the decoder allocates for it:
// a small file claiming 65535 x 65535 pixels (16 GiB of RGBA) costs nothing.
TEST(HostileFiles, PngSizeComesFromTheHeaderFirst) {
    std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                      0,    0,   0xFF, 0xFF, 0,  0, 0xFF, 0xFF, 8, 6, 0, 0, 0, 0, 0, 0, 0};
    // An IDAT of zeros and an end chunk: enough for a decoder to start.
    png.resize(png.size() + (1 << 20), 0);
    const kwtest::Result r = kwtest::run_in_child([&] {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        KwPng::Image image;
        const bool decoded = KwPng::DecodeRgba(png.data(), png.size(), image);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        std::printf("decoded %d grown_mib %ld\n", decoded ? 1 : 0, grown_kib / 1024);
        return !decoded && grown_kib < 64 * 1024 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    u32 width = 0;
    u32 height = 0;
    ASSERT_TRUE(KwPng::ReadSize(png.data(), png.size(), width, height));
    EXPECT_EQ(width, 65535u);
    EXPECT_EQ(height, 65535u);
    EXPECT_FALSE(KwPng::ReadSize(png.data(), 23, width, height)) << "a header cut short";
}

} // namespace
