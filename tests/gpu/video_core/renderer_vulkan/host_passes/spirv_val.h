// Embedded SPIR-V modules against spirv-val: each must be SPIR-V 1.6 and
// valid for Vulkan 1.3.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <unistd.h>

#include "process.h"

using EmbeddedModule = std::pair<const char*, std::span<const uint32_t>>;

// The process id in the directory name keeps test processes that run at the same time from
// overwriting each other's files.
inline void ExpectValidModules(std::span<const EmbeddedModule> modules) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("host_pass_spirv_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (const auto& [name, words] : modules) {
        // The second word of a SPIR-V header is the version, with the major number in bits 16 to
        // 23 and the minor in bits 8 to 15, so 0x00010600 reads as 1.6. A module must hold at
        // least two words to get this far.
        EXPECT_EQ(words[1], 0x00010600u) << name << ": SPIR-V 1.6";
        const std::filesystem::path file = dir / name;
        std::FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(words.data(), 4, words.size(), f);
        std::fclose(f);
        const kwtest::Result r = kwtest::run({SPIRV_VAL, "--target-env", "vulkan1.3", file.string()});
        EXPECT_EQ(r.status, 0) << name << "\n" << r.out << r.err;
    }
    std::filesystem::remove_all(dir);
}
