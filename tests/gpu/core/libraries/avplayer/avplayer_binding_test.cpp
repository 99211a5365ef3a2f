// The game's media-player imports bind to the GPU library's entries, also
// without the GPU (--cpu-only registers the kernel's libraries too).
#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

// The same 26 names are declared and called in avplayer_imports.c; a name added to one list
// belongs in the other too.
const char* const kImports[] = {
    "sceAvPlayerAddSource",      "sceAvPlayerAddSourceEx",   "sceAvPlayerChangeStream",  "sceAvPlayerClose",
    "sceAvPlayerCurrentTime",    "sceAvPlayerDisableStream", "sceAvPlayerEnableStream",  "sceAvPlayerGetAudioData",
    "sceAvPlayerGetStreamInfo",  "sceAvPlayerGetVideoData",  "sceAvPlayerGetVideoDataEx", "sceAvPlayerInit",
    "sceAvPlayerInitEx",         "sceAvPlayerIsActive",      "sceAvPlayerJumpToTime",    "sceAvPlayerPause",
    "sceAvPlayerPostInit",       "sceAvPlayerResume",        "sceAvPlayerSetAvSyncMode", "sceAvPlayerSetLogCallback",
    "sceAvPlayerSetLooping",     "sceAvPlayerSetTrickSpeed", "sceAvPlayerStart",         "sceAvPlayerStop",
    "sceAvPlayerStreamCount",    "sceAvPlayerVprintf",
};

TEST(AvPlayerBinding, EveryImportBinds) {
    kwtest::TempDir dir;
    // The entry, procparam and module symbols named here are the ones avplayer_imports.c defines;
    // one import line per function follows them.
    std::string manifest = "version 5\nentry game_start\nprocparam game_procparam\nmodule game_module_start\n";
    for (const char* name : kImports) {
        manifest += std::string("import ") + name + " libSceAvPlayer function\n";
    }
    const std::string boot = dir.file("boot.bin");
    // The check takes two processes: the first packs the manifest and the shared object into a
    // boot file, the second loads that file and reports its imports. Without a boot file the
    // second result would mean nothing, hence the ASSERT.
    const kwtest::Result made =
        kwtest::run({kwtest::mkboot_path(), "--manifest", dir.write("game.manifest", manifest), "--out", boot,
                     AVPLAYER_IMPORTS_SO});
    ASSERT_EQ(made.status, 0) << made.err;
    const kwtest::Result r = kwtest::run({kwtest::runtime_path(), boot, "--cpu-only", "--check-imports"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The whole output is compared, so an extra line fails the test as well as a missing import.
    EXPECT_EQ(r.out, "Imports: 0 missing\n");
}

} // namespace
