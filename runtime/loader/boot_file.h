// The boot file: the game's memory image with its segments, relocations,
// import names and (version 3 on) linked-module metadata and native bindings,
// as written by the preparation step. All integers are u64 little-endian.
#pragma once

#include <cstdio>
#include <vector>

#include "types.h"

constexpr u64 kImportNameBytes = 128;
constexpr u64 kMaxImageSize = 0x20000000; // 512 MiB
constexpr u64 kMaxSegments = 64;
constexpr u64 kMaxRelocations = 1000000;
constexpr u64 kMaxImports = 100000;
constexpr u64 kMaxModules = 16;
constexpr u64 kMaxTlsSize = 1 << 20;
constexpr u64 kProcparamBytes = 64;
constexpr u64 kPatchPageBytes = 4096; // each of the two patch pages, before rounding to the host page

enum : u64 { seg_execute = 1, seg_write = 2, seg_read = 4 };
enum : u64 { reloc_image = 0, reloc_function = 1, reloc_data = 2 };
enum : u8 { binding_none = 0, binding_function = 1, binding_data = 2 };

struct boot_segment {
    u64 offset;
    u64 size;
    u64 flags;
};

struct boot_relocation {
    u64 where; // image offset of a 64-bit slot
    u64 kind;
    u64 value; // image offset (kind 0) or import index
    u64 addend;
};

struct boot_module {
    u64 base;
    u64 size;
    u64 init; // image offset of its initialiser
    u64 tls_offset;
    u64 tls_total;
    u64 tls_init;
    u64 tls_id; // 0 no TLS, 2 to 7
};

struct boot_tls {
    u64 offset; // image offset of the template
    u64 init_size;
    u64 total_size;
    u64 align;
};

struct boot_file {
    unsigned version = 0;
    u64 image_size = 0;
    u64 entry = 0;
    u64 capabilities = 0;
    bool native = false; // capabilities 1, version 3 or later, not strict

    std::vector<boot_segment> segments;
    std::vector<boot_relocation> relocations;
    u64 import_count = 0;
    std::vector<char> import_names; // import_count x 128 bytes, each NUL-terminated
    std::vector<boot_module> modules;
    std::vector<u64> binding_offset; // per import; meaningful where binding_kind is set
    std::vector<u8> binding_kind;    // per import; binding_none when unbound
    u64 binding_count = 0;
    bool has_procparam = false; // versions 3 to 5
    u64 procparam = 0;
    boot_tls main_tls = {};

    // Where boot_image_source::read put the image's bytes; null before.
    u8* image = nullptr;

    const char* import_name(u64 index) const { return import_names.data() + index * kImportNameBytes; }
    // The SDK version word of the process-parameter block, 0 without one.
    u32 sdk_version() const;
};

struct boot_read_options {
    bool strict_imports = false;
    u64 page_size = 4096;
    // The instruction-rewrite table's path, for the loader, which sizes the
    // image block by it; a table that does not load only prints why.
    const char* rewrite_table = nullptr;
};

// The open boot file past its tables: what it still holds is the image.
class boot_image_source {
public:
    boot_image_source() = default;
    boot_image_source(boot_image_source&& other) noexcept;
    boot_image_source& operator=(boot_image_source&& other) noexcept;
    boot_image_source(const boot_image_source&) = delete;
    boot_image_source& operator=(const boot_image_source&) = delete;
    ~boot_image_source();

    // The image runs exactly to the end of the file. A regular file's size
    // is known, so a wrong one is refused here, before anything is mapped
    // for the image; null when it may fit.
    const char* check_size(const boot_file& boot) const;
    // Reads the image's boot.image_size bytes to `to` and checks that the
    // file ends there; on success boot->image is `to`. Closes the file.
    const char* read(boot_file* boot, u8* to);

private:
    friend const char* boot_read(const char*, const boot_read_options&, boot_file*, boot_image_source*);
    void close();
    std::FILE* file_ = nullptr;
    u64 remaining_ = 0; // bytes left in a regular file; all ones when not known
};

// Reads and checks a boot file's tables, in file order, and stops where the
// image begins: on success *out holds every table and *image (when given)
// the open file at the image's first byte. Returns null, or the load error's
// message. Safe on any input: every count is checked against its limit and
// against the bytes the file still holds before anything is allocated for it.
const char* boot_read(const char* path, const boot_read_options& options, boot_file* out, boot_image_source* image);

// The first segment that holds the byte at offset, or null.
const boot_segment* boot_segment_at(const boot_file& boot, u64 offset);
// The first segment that holds all of [offset, offset + size), or null; the
// range may end exactly at the segment's end.
const boot_segment* boot_segment_holding(const boot_file& boot, u64 offset, u64 size);
