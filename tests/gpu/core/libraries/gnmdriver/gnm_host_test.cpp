// The graphics driver in the library as the runtime loads it: registered by
// kwgpu_init, and binding the game's imports. Needs an X server (the suite
// runs under xvfb-run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "boot_writer.h"
#include "core/libraries/gnmdriver/entry_points.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "kwgpu.h"
#include "process.h"
#include "../../../require_display.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

using namespace Libraries::GnmDriver;

// The child starts in the temporary directory with both variables removed, so settings from the
// caller's shell cannot change the run. Only the path is taken from `dir`: the caller keeps it
// alive until the run has ended.
kwtest::RunOptions InTempDir(const kwtest::TempDir& dir) {
    kwtest::RunOptions options;
    options.cwd = dir.path();
    options.unset_env = {"KW_GPU_USER_DIR", "KW_GPU_LOG"};
    return options;
}

// Runs in a child process, because kwgpu_init sets up process-wide state such as `liverpool` and
// the installed driver. The child reports by exit code: 10 when the init fails, 11 when a check
// after it fails, 0 otherwise.
TEST(GnmHost, InitRegistersTheDriverAfterTheWindow) {
    REQUIRE_DISPLAY();
    kwtest::TempDir dir;
    const kwtest::Result r = kwtest::run_in_child([&] {
        setenv("KW_GPU_USER_DIR", dir.path().c_str(), 1);
        kwgpu_register_kernel();
        // Counted after the kernel's registration, so that the difference below is what kwgpu_init
        // alone adds: 254 + 30 = 284.
        const u32 before = kwgpu_symbol_count();
        const gpu_init_params params{"T", "ID", nullptr, 0x4508101, 0, 1920, 1080};
        if (kwgpu_init(&params) != 0) {
            std::_Exit(10);
        }
        const void* submit_done = kwgpu_resolve("yvZ73uQUqrk#libSceGnmDriver");
        // Video out's 30 follow the driver's 254.
        const bool ok = kwgpu_symbol_count() == before + 254 + 30 && liverpool != nullptr &&
                        CurrentDriver().CompiledSdkVersion() == 0x4508101 &&
                        submit_done == reinterpret_cast<const void*>(&sceGnmSubmitDone);
        // _Exit runs no static destructors, and the return after it is never reached.
        std::_Exit(ok ? 0 : 11);
        return 1;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The start-up line, then the check ends the run after binding.
TEST(GnmHost, TheRuntimeCountsTheDriversSymbols) {
    REQUIRE_DISPLAY();
    kwtest::TempDir dir;
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), kwtest::sample_dir() + "/boot.bin", "--check-imports", "--timeout", "120"},
                    InTempDir(dir));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m,
                                  std::regex("GPU: window and Vulkan presenter ready; SDK 0x[0-9a-f]{8}, ([0-9]+) HLE "
                                             "symbols\n")))
        << r.out << r.err;
    // A lower bound only, as the printed total also covers the symbols of other libraries.
    EXPECT_GE(std::stoul(m[1]), 254u);
}

// A game importing every entry point finds each in the library.
TEST(GnmHost, EveryEntryPointBinds) {
    REQUIRE_DISPLAY();
    bootfmt::BootImage boot;
    boot.version = 2;
    boot.capabilities = 1;
    // One 8-byte slot for each import follows the first 0x1000 bytes; the slot of import 2, for
    // example, lies at 0x1010.
    boot.image.assign(0x1000 + 8 * EntryPoints().size(), 0);
    boot.segments = {{0, boot.image.size(), 6}};
    for (const EntryPoint& entry : EntryPoints()) {
        // Read before the push, so it is the index the new import gets; the relocation uses it
        // both for the slot's offset and to name the import.
        const bootfmt::u64 index = boot.imports.size();
        boot.imports.push_back(std::string(entry.nid) + "#" + entry.library);
        boot.relocations.push_back({0x1000 + 8 * index, 1, index, 0});
    }
    kwtest::TempDir dir;
    const auto bytes = bootfmt::serialize(boot);
    const std::string path = dir.write("boot.bin", bytes.data(), bytes.size());
    const kwtest::Result r =
        kwtest::run({kwtest::runtime_path(), path, "--check-imports", "--timeout", "120"}, InTempDir(dir));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\nImports: 0 missing\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("MISSING: "), std::string::npos) << r.out;
}

} // namespace
