// The runtime's command line: the boot file followed by options, or one probe alone.
#pragma once

#include <cstdio>

constexpr int kMaxMounts = 8;

enum class probe_kind { none, vulkan_only, cpu_features, gamepad, displays };

struct runtime_options {
    const char* boot_path = nullptr;
    bool cpu_only = false;
    bool strict_imports = false;
    bool check_imports = false;
    const char* app0 = nullptr;
    const char* user = nullptr;
    const char* patches = nullptr;
    const char* isa_rewrite = nullptr;
    const char* mounts[kMaxMounts] = {};
    int mount_count = 0;
    unsigned timeout = 10; // seconds; 0 disables the watchdog
    probe_kind probe = probe_kind::none;
};

// Reads argv into *out. Returns true to go on; false after printing the
// refusal on err, in which case the exit status is 1.
bool parse_options(int argc, char** argv, runtime_options* out, std::FILE* err);
