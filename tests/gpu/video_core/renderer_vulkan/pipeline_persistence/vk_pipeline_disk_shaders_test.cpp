// The on-demand start-up and disk shaders over a temporary store: profile
// check, marker, index, loads, prefetch handshake, bookkeeping and report.
// Modules are stood in for by numbered handles; the device test creates real
// ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "file_faults.h"
#include "kw_load_status.h"
#include "process.h"
#include "saved_spirv.h"
#include "temp_pipeline_store.h"
#include "runtime_interface.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"

namespace {

namespace fs = std::filesystem;
using namespace Vulkan;

// Runs while the globals are initialised, before any test body, so the log level is already set
// when the first messages that the tests look for are written. The variable exists only to make
// the call happen.
[[maybe_unused]] const int kInfoLog = setenv("KW_GPU_LOG", "info", 1);

// Only the first character counts, and it is case-sensitive. The rows for on pass false as the
// default and the rows for off pass true, so no answer can come from the default by accident. A
// null pointer, meaning unset, does return the default, while an empty string means off.
TEST(PipelineStartup, SwitchesUseTheFirstCharacter) {
    for (const char* on : {"yes", "true", "1"}) {
        EXPECT_TRUE(SwitchOn(on, false)) << on;
    }
    for (const char* off : {"Y", "on", "0", ""}) {
        EXPECT_FALSE(SwitchOn(off, true)) << off;
    }
    EXPECT_TRUE(SwitchOn(nullptr, true));
    EXPECT_FALSE(SwitchOn(nullptr, false));
}

TEST(PipelineStartup, ModeChoice) {
    struct Row {
        const char* name;
        StartupSwitches switches;
        StartupMode mode;
    };
    // The values in a row are, in turn, the switches for binaries, isolated, capture-only and
    // warm-up, then whether the cache is on and the key size. On demand needs the cache, a key and
    // binaries not switched off. Otherwise the warm-up switch chooses: 0 blocks, while unset or
    // empty runs in the background.
    const Row rows[] = {
        {"all unset, key", {nullptr, nullptr, nullptr, nullptr, true, 32}, StartupMode::OnDemand},
        {"binaries yes", {"yes", nullptr, nullptr, nullptr, true, 32}, StartupMode::OnDemand},
        {"binaries 0", {"0", nullptr, nullptr, nullptr, true, 32}, StartupMode::Background},
        {"binaries Y", {"Y", nullptr, nullptr, nullptr, true, 32}, StartupMode::Background},
        {"cache off", {nullptr, nullptr, nullptr, nullptr, false, 32}, StartupMode::Background},
        {"no key (lavapipe)", {nullptr, nullptr, nullptr, nullptr, true, 0}, StartupMode::Background},
        {"isolated alone", {nullptr, "1", nullptr, nullptr, true, 32}, StartupMode::OnDemand},
        {"isolated capture-only", {nullptr, "1", "true", nullptr, true, 32}, StartupMode::Background},
        {"no key, warm-up 0", {nullptr, nullptr, nullptr, "0", true, 0}, StartupMode::Blocking},
        {"no key, warm-up empty", {nullptr, nullptr, nullptr, "", true, 0}, StartupMode::Background},
        {"binaries 0, warm-up 0", {"0", nullptr, nullptr, "0", true, 32}, StartupMode::Blocking},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(ChooseStartupMode(row.switches), row.mode) << row.name;
    }
}

TEST(DiskShaderModules, HeaderCheck) {
    EXPECT_TRUE(IsSpirvModule(kSavedModule));
    std::vector<u32> bad_magic = kSavedModule;
    // The SPIR-V magic number 0x07230203 with its bytes in reverse order, as a module of the other
    // byte order would begin.
    bad_magic[0] = 0x03022307;
    std::vector<u32> no_bound = kSavedModule;
    // Word 3 of the header is the bound on the module's ids, which cannot be 0 in a valid module.
    no_bound[3] = 0;
    // The third case has 4 words, one short of the 5-word SPIR-V header.
    for (const auto& words : {bad_magic, no_bound, std::vector<u32>(kSavedModule.begin(), kSavedModule.begin() + 4),
                              std::vector<u32>{}}) {
        EXPECT_FALSE(IsSpirvModule(words));
    }
}

// True captures standard output and false standard error. The two can be nested in each other, as
// Start does, but GoogleTest does not allow a second capture of a stream already being captured.
std::string Captured(bool out, auto&& body) {
    out ? testing::internal::CaptureStdout() : testing::internal::CaptureStderr();
    body();
    return out ? testing::internal::GetCapturedStdout() : testing::internal::GetCapturedStderr();
}

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void WriteFile(const fs::path& path, const void* data, std::size_t size) {
    // The stream is a temporary, so the file is flushed and closed at the end of the statement.
    // The directory must exist already.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

// A missing file reads as empty, the same as a file of no bytes.
std::vector<u8> FileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> Files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before they are compared with a
    // fixed list.
    std::ranges::sort(names);
    return names;
}

class DiskShadersTest : public testing::Test {
protected:
    void SetUp() override {
        dir = kwtest::UseTempPipelineStore(root);
        runtime_disabled_optimizations = 0;
        // Environment variables last for the whole process. They are cleared before and after each
        // test, so one left set by a failed test cannot steer the next.
        unsetenv("KW_DISK_SHADERS");
        unsetenv("KW_SHADER_PREFETCH");
        profile.supported_spirv = 0x10600;
    }
    void TearDown() override {
        runtime_disabled_optimizations = 0;
        unsetenv("KW_DISK_SHADERS");
        unsetenv("KW_SHADER_PREFETCH");
    }

    std::unique_ptr<DiskShaders> MakeCache() {
        // The cache gets a callback that takes over each loaded program and a function that makes
        // modules. The first puts programs in a map by hash, where tests look them up.
        return std::make_unique<DiskShaders>(
            store, [this](u64 hash, std::unique_ptr<DiskProgram> program) { programs[hash] = std::move(program); },
            [this](std::span<const u32> words) {
                // Handles count up from 1, so a made module is never null. Words that fail the
                // header check give a null module, as a refused creation would.
                return IsSpirvModule(words) ? vk::ShaderModule(reinterpret_cast<VkShaderModule>(++modules))
                                            : vk::ShaderModule{};
            });
    }

    // One start of the process: the store closed afterwards, so that every
    // queued write is on disk.
    std::string Start(bool cache_enabled = true) {
        auto cache = MakeCache();
        const std::string out = Captured(true, [&] {
            last_log = Captured(false, [&] { cache->StartOnDemand(profile, cache_enabled, {}); });
        });
        // Read before the prefetch is stopped, because stopping it clears the pointer tested on
        // the next line.
        last_indexed = cache->disk_index.size();
        last_prefetch = cache->disk_prefetch != nullptr;
        // The prefetch thread reads from the store, so it is stopped before the store is closed.
        cache->StopDiskPrefetch();
        Captured(false, [&] { store.Close(); });
        return out;
    }

    // A saved permutation: its meta record and SPIR-V under their names.
    void SavePermutation(u64 hash, u64 permutation, const std::vector<u32>& spirv = kSavedModule) {
        fs::create_directories(dir);
        Shader::Info info;
        info.pgm_hash = hash;
        info.stage = Shader::HwStage::Fragment;
        ShaderRecord::StageSpecialization spec;
        // The permutation number is also stored as the start binding, so a test can tell after a
        // load which saved record ended up in which slot.
        spec.start.binding = static_cast<u32>(permutation);
        // The digest in the meta record is taken from the words actually written. A deliberately
        // bad module therefore still agrees with its meta record and is refused for its content.
        const std::vector<u8> meta =
            BuildShaderMeta(info, spec, ShaderMetaKey(hash, permutation), permutation, SpirvDigest::Of(spirv));
        WriteFile(dir / (ShaderMetaName(ShaderMetaKey(hash, permutation)) + ".meta"), meta.data(), meta.size());
        WriteFile(dir / (ShaderSpirvName(hash, permutation) + ".spv"), spirv.data(), spirv.size() * 4);
    }

    // A store as an earlier on-demand run leaves it: profile and marker 1.
    void Stamp() {
        fs::create_directories(dir);
        // The image comes from the same profile the fixture starts with, so a start after Stamp
        // keeps the store unless the test changes one of these files.
        const std::vector<u8> image = ProfileImage(profile);
        WriteFile(dir / "profile.bin", image.data(), image.size());
        const u8 one = 1;
        WriteFile(dir / "disk_shaders.bin", &one, 1);
    }

    kwtest::TempDir root;
    fs::path dir;
    Storage::DataBase store;
    Shader::Profile profile{};
    std::map<u64, std::unique_ptr<DiskProgram>> programs;
    uintptr_t modules = 0;
    std::string last_log;
    std::size_t last_indexed = 0;
    bool last_prefetch = false;
};

// An empty directory has no marker, so the first start rebuilds and leaves just the marker and the
// profile. The second start finds both and keeps the modules saved in between.
TEST_F(DiskShadersTest, FirstStartRebuildsSecondStartIndexes) {
    const std::string first = Start();
    EXPECT_TRUE(Has(first, "Pipeline startup: shader store rebuilt for on-demand reads\n")) << first;
    EXPECT_TRUE(Has(first, "Pipeline startup: on demand, no bulk warm-up (0 saved programs)\n")) << first;
    EXPECT_TRUE(Has(last_log, "Pipeline cache cleared (0 files)") || Has(last_log, "Pipeline cache cleared (1 files)"))
        << last_log;
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"disk_shaders.bin", "profile.bin"}));
    EXPECT_EQ(FileBytes(dir / "disk_shaders.bin"), std::vector<u8>{1});
    EXPECT_EQ(FileBytes(dir / "profile.bin"), ProfileImage(profile));

    SavePermutation(0xab, 0);
    // This program has permutation 1 but no 0. It still counts as a saved program.
    SavePermutation(0xcd, 1);
    setenv("KW_SHADER_PREFETCH", "no", 1);
    const std::string second = Start();
    EXPECT_FALSE(Has(second, "rebuilt")) << second;
    EXPECT_TRUE(Has(second, "Pipeline startup: on demand, no bulk warm-up (2 saved programs)\n")) << second;
    EXPECT_FALSE(last_prefetch);
    // With the variable unset the prefetch is on by default.
    unsetenv("KW_SHADER_PREFETCH");
    Start();
    EXPECT_TRUE(last_prefetch);
}

TEST_F(DiskShadersTest, IncompatibleProfilesAndMarkersRebuild) {
    Stamp();
    SavePermutation(0xab, 0);
    const u8 ten[10]{};
    WriteFile(dir / "profile.bin", ten, sizeof(ten));
    // The profile check on its own: a profile of 10 bytes is refused, and the refusal is logged.
    EXPECT_FALSE(Captured(false, [&] { EXPECT_FALSE(CheckCacheProfile(store, profile, true)); }).empty());
    Captured(false, [&] { store.Close(); });
    // Puts profile and marker back, as the check above may have changed the store, and then spoils
    // the profile again for a complete start.
    Stamp();
    WriteFile(dir / "profile.bin", ten, sizeof(ten));
    Start();
    EXPECT_TRUE(Has(last_log, "Pipeline cache profile has unexpected size (10 != 64)")) << last_log;
    // The wrong size is logged first and the rebuild after it, so the reason stands before the
    // result in the log.
    EXPECT_LT(last_log.find("unexpected size"), last_log.find("isn't compatible with current system: rebuilding it"));
    EXPECT_EQ(Files(dir), (std::vector<std::string>{"disk_shaders.bin", "profile.bin"}));

    struct Row {
        const char* name;
        bool last_byte_differs;
        std::vector<u8> marker;
        bool rebuilt;
    };
    // A store is kept only if the profile is equal to its last byte and the marker is exactly one
    // byte of value 1. Two bytes, a 0 and an empty marker each lead to a rebuild.
    const Row rows[] = {
        {"same profile, marker 1", false, {1}, false},
        {"last byte differs", true, {1}, true},
        {"marker 1 1", false, {1, 1}, true},
        {"marker 0", false, {0}, true},
        {"marker empty", false, {}, true},
    };
    for (const Row& row : rows) {
        Stamp();
        SavePermutation(0xab, 0);
        std::vector<u8> image = ProfileImage(profile);
        image.back() ^= row.last_byte_differs ? 1 : 0;
        WriteFile(dir / "profile.bin", image.data(), image.size());
        WriteFile(dir / "disk_shaders.bin", row.marker.data(), row.marker.size());
        const std::string out = Start();
        EXPECT_EQ(Has(out, "shader store rebuilt"), row.rebuilt) << row.name;
        // After a rebuild the saved permutation is gone and the index is empty; otherwise it holds
        // the one program.
        EXPECT_EQ(last_indexed, row.rebuilt ? 0u : 1u) << row.name;
    }
}

TEST_F(DiskShadersTest, SwitchedOffCacheAndReads) {
    // With the cache off, the start does not even create the directory.
    const std::string off = Start(false);
    EXPECT_TRUE(Has(off, "(0 saved programs)"));
    EXPECT_FALSE(fs::exists(dir));

    Stamp();
    setenv("KW_DISK_SHADERS", "0", 1);
    const std::string no_reads = Start();
    EXPECT_FALSE(Has(no_reads, "rebuilt"));
    // With the reads switched off the store is kept but its marker becomes 0. That 0 is what makes
    // the next start with reads on rebuild the store.
    EXPECT_EQ(FileBytes(dir / "disk_shaders.bin"), std::vector<u8>{0});
    unsetenv("KW_DISK_SHADERS");
    EXPECT_TRUE(Has(Start(), "Pipeline startup: shader store rebuilt for on-demand reads"));
}

TEST_F(DiskShadersTest, IndexParsesNamesAndSorts) {
    Stamp();
    // A name is a hash, an underscore and a permutation number. Hash 0, permutation 64 and a name
    // without an underscore are left out of the index, so only the program ab remains.
    for (const char* name : {"0x00000000000000ab_2", "0x00000000000000ab_0", "0x0000000000000000_1",
                             "0x00000000000000cd_64", "nounderscore"}) {
        WriteFile(dir / (std::string(name) + ".spv"), kSavedModule.data(), 20);
    }
    WriteFile(dir / "g_0x0000000000000042.key", "k", 1);
    // The index is built here without StartOnDemand, so the test opens the store itself.
    store.Open();
    auto cache = MakeCache();
    cache->IndexDiskShaders();
    EXPECT_EQ(cache->disk_index.size(), 1u);
    // Sorted by number although permutation 2 was written first.
    EXPECT_EQ(cache->disk_index[0xab], (std::vector<u32>{0, 2}));
    EXPECT_TRUE(cache->saved_pipeline_keys.contains("g_0x0000000000000042"));
    Captured(false, [&] { store.Close(); });
}

TEST_F(DiskShadersTest, LoadsFillSlotsAndBookkeeping) {
    constexpr u64 hash = 0x1234;
    Stamp();
    SavePermutation(hash, 0);
    SavePermutation(hash, 2);
    // Five words, long enough for a header, but with a wrong magic number.
    SavePermutation(0x99, 0, std::vector<u32>{0xdeadbeef, 1, 2, 3, 4});
    SavePermutation(0x99, 1);
    WriteFile(dir / "g_0x0000000000000042.key", "k", 1);
    // Without the prefetch thread, each read counted below comes from a call made in this test.
    setenv("KW_SHADER_PREFETCH", "0", 1);
    auto cache = MakeCache();
    Captured(true, [&] { cache->StartOnDemand(profile, true, {}); });
    ASSERT_TRUE(cache->DiskShadersActive());

    ASSERT_TRUE(cache->LoadDiskProgram(hash));
    const DiskProgram& program = *programs.at(hash);
    // The slots reach up to the highest saved permutation, 2, so there are three and slot 1 is an
    // empty gap.
    ASSERT_EQ(program.slots.size(), 3u);
    EXPECT_TRUE(program.slots[0].module && !program.slots[1].module && program.slots[2].module);
    EXPECT_EQ(program.slots[2].spec.start.binding, 2u);
    EXPECT_EQ(program.info.pgm_hash, hash);
    ASSERT_NE(program.info_copy, nullptr);
    // A new permutation takes the first empty slot, here 1. With the switch-off bit set it is
    // appended instead, at 3, the number of slots.
    EXPECT_EQ(cache->NewPermutationIndex(program), 1u);
    runtime_disabled_optimizations = DiskShadersOffBit;
    EXPECT_EQ(cache->NewPermutationIndex(program), 3u);
    runtime_disabled_optimizations = 0;
    // A program is loaded once. The second request is refused and adds nothing to the read
    // counters.
    EXPECT_FALSE(cache->LoadDiskProgram(hash));
    EXPECT_EQ(cache->counters.disk_programs_read, 1u);
    EXPECT_EQ(cache->counters.disk_permutations_read, 2u);
    EXPECT_TRUE(cache->TakeDiskModule(program.slots[0].module));
    // A module counts as used the first time it is taken; asking for it again returns false and
    // leaves the counter at 1.
    EXPECT_FALSE(cache->TakeDiskModule(program.slots[0].module));
    EXPECT_EQ(cache->counters.disk_permutations_used, 1u);

    // The damaged module is skipped: its slot waits for a new compile.
    ASSERT_TRUE(cache->LoadDiskProgram(0x99));
    EXPECT_FALSE(programs.at(0x99)->slots[0].module);
    EXPECT_TRUE(programs.at(0x99)->slots[1].module);
    EXPECT_EQ(cache->NewPermutationIndex(*programs.at(0x99)), 0u);
    EXPECT_FALSE(cache->LoadDiskProgram(0x5555));

    // The key's file was there at the start, so it is not new and counts as already saved. A key
    // first seen now is remembered, which is why the same name is refused the second time.
    EXPECT_FALSE(cache->NewPipelineKey("g_0x0000000000000042"));
    EXPECT_EQ(cache->counters.pipeline_keys_already_saved, 1u);
    EXPECT_TRUE(cache->NewPipelineKey("g_0x0000000000000043"));
    EXPECT_FALSE(cache->NewPipelineKey("g_0x0000000000000043"));
    EXPECT_EQ(cache->counters.pipeline_keys_written, 1u);
    runtime_disabled_optimizations = DiskShadersOffBit;
    // With the bit set the remembered keys are not consulted, so even a known key is reported as
    // new.
    EXPECT_TRUE(cache->NewPipelineKey("g_0x0000000000000043"));
    runtime_disabled_optimizations = 0;
    Captured(false, [&] { store.Close(); });
}

// Holds the first read of a saved module (the one named `file`, or any
// when it is empty) until `go` is set: the prefetch thread is caught
// reading a program, before it hands the program over.
struct HeldRead {
    std::string file;
    std::promise<void> reading;
    std::shared_future<void> go;
    // A promise can be fulfilled only once, so just the first matching read may claim the hold.
    // Later reads of the same file, also from another thread, pass straight through.
    std::atomic<bool> taken{false};
};
// The fault hook is a plain function without a context argument, so it finds the active hold
// through this pointer.
HeldRead* held_read = nullptr;

int HoldRead(Common::FS::FileStep step, const fs::path& path) {
    HeldRead* const held = held_read;
    // The exchange stands last in the condition, so a read of some other file does not use up the
    // hold.
    if (held && step == Common::FS::FileStep::Read && path.extension() == ".spv" &&
        (held->file.empty() || path.filename() == held->file) && !held->taken.exchange(true)) {
        // Reports that the read has begun and then blocks the reading thread until the test lets
        // it go. The 0 returned afterwards means no fault, so the read itself then succeeds as
        // usual.
        held->reading.set_value();
        held->go.wait();
    }
    return 0;
}

// Holds the first read of `file` (any module when empty) while it lives.
class ReadHold {
public:
    explicit ReadHold(std::string file) {
        held.file = std::move(file);
        held.go = go.get_future().share();
        held_read = &held;
        // Installed last, since another thread may enter the hook at once and needs the pointer
        // and the future to be ready. The destructor takes them down in the reverse order.
        kwtest::SetFileFault(HoldRead);
    }
    ~ReadHold() {
        kwtest::SetFileFault(nullptr);
        held_read = nullptr;
    }
    // May be called once per hold, because a promise gives out its future only once. The same goes
    // for Release, which sets its promise.
    void WaitForTheRead() { held.reading.get_future().wait(); }
    void Release() { go.set_value(); }

private:
    HeldRead held;
    std::promise<void> go;
};

TEST_F(DiskShadersTest, PrefetchHandsOverOrYieldsToTheGpuThread) {
    constexpr u64 hash = 0x77;
    Stamp();
    SavePermutation(hash, 0);
    SavePermutation(0x78, 0);
    auto cache = MakeCache();
    // Set up before the start, as the prefetch thread begins reading there and could otherwise be
    // past the file already.
    ReadHold hold{ShaderSpirvName(hash, 0) + ".spv"};
    std::string out = Captured(true, [&] {
        cache->StartOnDemand(profile, true, {});
        hold.WaitForTheRead();
        // The GPU thread asks while the prefetch reads: it reads itself.
        EXPECT_TRUE(cache->LoadDiskProgram(hash));
        hold.Release();
        // Joined inside the capture, so the summary the thread prints at its end is part of the
        // output.
        cache->disk_prefetch->thread.join();
    });
    // Only one program is counted as read ahead: the other was loaded by this thread while the
    // prefetch was held, so the prefetched copy is dropped and does not appear among the ready
    // ones.
    EXPECT_TRUE(Has(out, "Disk shaders: prefetch read 1 programs (")) << out;
    EXPECT_FALSE(cache->disk_prefetch->ready.contains(hash));
    EXPECT_TRUE(cache->disk_prefetch->ready.contains(0x78));
    // The progress shown to the user counts both programs, also the one that was not handed over.
    EXPECT_EQ(KwLoadStatus::ShaderPrefetch().done, 2u);
    // The other program is taken from what was read ahead.
    EXPECT_TRUE(cache->LoadDiskProgram(0x78));
    EXPECT_TRUE(cache->disk_prefetch->ready.empty());
    cache->StopDiskPrefetch();
    Captured(false, [&] { store.Close(); });
}

TEST_F(DiskShadersTest, StoppedPrefetchPrintsNoSummary) {
    Stamp();
    SavePermutation(0x77, 0);
    SavePermutation(0x78, 0);
    auto cache = MakeCache();
    ReadHold hold{""};
    const std::string out = Captured(true, [&] {
        cache->StartOnDemand(profile, true, {});
        hold.WaitForTheRead();
        // The stop is requested before the read is let go, so the thread finds it as soon as the
        // read ends. In the other order it might finish both programs and print its summary.
        cache->disk_prefetch->thread.request_stop();
        hold.Release();
        cache->StopDiskPrefetch();
    });
    EXPECT_FALSE(Has(out, "prefetch read")) << out;
    // A stopped prefetch also clears the progress, so no half-finished count stays on display.
    EXPECT_EQ(KwLoadStatus::ShaderPrefetch().done, 0u);
    EXPECT_EQ(KwLoadStatus::ShaderPrefetch().total, 0u);
    EXPECT_EQ(cache->disk_prefetch, nullptr);
    Captured(false, [&] { store.Close(); });
}

TEST_F(DiskShadersTest, ReportGateAndRunTimeSwitchOff) {
    Stamp();
    SavePermutation(0x10, 0);
    setenv("KW_SHADER_PREFETCH", "0", 1);
    auto cache = MakeCache();
    Captured(true, [&] { cache->StartOnDemand(profile, true, {}); });
    const u64 t0 = 100'000'000'000;
    // Nothing changed since the start: nothing printed.
    EXPECT_EQ(Captured(true, [&] { cache->ReportDiskShadersAt(t0); }), "");
    cache->LoadDiskProgram(0x10);
    // Something has changed by now, but the time is one unit short of 5'000'000'000, so nothing is
    // printed. The next call reaches the limit and prints.
    EXPECT_EQ(Captured(true, [&] { cache->ReportDiskShadersAt(t0 + 4'999'999'999); }), "");
    const std::string printed = Captured(true, [&] { cache->ReportDiskShadersAt(t0 + 5'000'000'000); });
    EXPECT_TRUE(Has(printed, "Disk shaders: 1 programs, 1 permutations read (")) << printed;
    EXPECT_TRUE(Has(printed, "; 0 used, 0 compiled; pipeline keys 0 written, 0 already saved\n")) << printed;
    // The interval is long past, but nothing was read or used since the last report. Both a change
    // and the elapsed time are needed.
    EXPECT_EQ(Captured(true, [&] { cache->ReportDiskShadersAt(t0 + 20'000'000'000); }), "");

    runtime_disabled_optimizations = DiskShadersOffBit;
    EXPECT_FALSE(cache->DiskShadersActive());
    // Switching the bit on during a run is noticed by the report, which marks the store as
    // switched off. Repeated calls must be harmless.
    for (int i = 0; i < 3; ++i) {
        cache->ReportDiskShaders();
    }
    EXPECT_TRUE(cache->disk_shaders_off_marked);
    // The marker is written through the store's queue, so the file is read after closing, when the
    // 0 is on disk.
    Captured(false, [&] { store.Close(); });
    EXPECT_EQ(FileBytes(dir / "disk_shaders.bin"), std::vector<u8>{0});
}

TEST_F(DiskShadersTest, SyncStopsFinishesThenCloses) {
    store.Open();
    std::vector<std::string> calls;
    // Still queued when the sync begins; the last check shows that closing the store writes it
    // out.
    store.Save(Storage::BlobType::Control, "late", std::vector<u8>{5});
    Captured(false, [&] {
        SyncPipelineStore(
            store, [&] { calls.push_back("stop"); },
            [&] {
                // Records whether the store is still open at this point. The finishing step comes
                // after the stop and before the close, so it can still save what is left.
                calls.push_back(store.IsOpened() ? "finish open" : "finish closed");
            });
    });
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "finish open"}));
    EXPECT_FALSE(store.IsOpened());
    EXPECT_EQ(FileBytes(dir / "late.bin"), std::vector<u8>{5});
}

} // namespace
