// Serialises boot files. Used by mkboot and by tests, which also need to write
// malformed files: nothing here validates, and every count can be overridden.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bootfmt {

using u64 = std::uint64_t;

struct Segment {
    u64 offset = 0;
    u64 size = 0;
    u64 flags = 0; // 1 execute, 2 write, 4 read
};

struct Relocation {
    u64 where = 0;
    u64 kind = 0;  // 0 image-relative, 1 function import, 2 data import
    u64 value = 0; // image offset (kind 0) or import index
    u64 addend = 0;
};

struct Module {
    u64 base = 0;
    u64 size = 0;
    u64 init = 0;
    u64 tls_offset = 0;
    u64 tls_total = 0;
    u64 tls_init = 0;
    u64 tls_id = 0; // not written by versions 3 and 4, which imply 2
};

struct MainTls {
    u64 offset = 0;
    u64 init_size = 0;
    u64 total_size = 0;
    u64 align = 0;
};

struct Binding {
    u64 import_index = 0;
    u64 offset = 0;
    u64 kind = 1; // 1 function, 2 data
};

constexpr std::size_t kImportNameSize = 128;

struct BootImage {
    unsigned version = 5; // 1 to 5; written as the magic's last digit
    u64 entry = 0;
    u64 capabilities = 1; // not written by version 1
    u64 procparam = 0;
    MainTls main_tls;
    std::vector<Module> modules;   // versions 3 and 4 write only the first
    std::vector<Binding> bindings; // versions 3 to 5
    std::vector<Segment> segments;
    std::vector<std::string> imports; // names of 128 bytes or more are cut and left unterminated
    std::vector<Relocation> relocations;
    std::vector<std::uint8_t> image;

    // Written in place of the real counts when set.
    std::optional<u64> image_size, segment_count, relocation_count, import_count, module_count, binding_count;
    std::optional<std::string> magic; // 8 bytes in place of "Q7PROBE<version>"
};

std::vector<std::uint8_t> serialize(const BootImage& boot);

// The byte offset at which each part starts in serialize()'s output; tests
// use it to cut a file inside a chosen table.
struct Layout {
    std::size_t metadata = 0;
    std::size_t bindings = 0;
    std::size_t segments = 0;
    std::size_t imports = 0;
    std::size_t relocations = 0;
    std::size_t image = 0;
    std::size_t end = 0;
};
Layout layout(const BootImage& boot);

} // namespace bootfmt
