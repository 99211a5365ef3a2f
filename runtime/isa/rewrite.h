// The instruction rewrite: a table prepared outside the system lists every
// instruction of the image that some CPUs lack (MOVBE, LZCNT, BMI1, F16C) or
// whose result differs between CPU makers (approximate reciprocals). Each
// selected site is patched into a jump to a 256-byte stub that emulates it,
// a jump to a stub that also carries the following bytes along, or a
// one-byte int3 served by the fault handler.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include "types.h"

constexpr u32 kIsaMaxSites = 1u << 20;
constexpr u64 kIsaStubBytes = 256;
constexpr u8 kIsaNoRegister = 255;
constexpr u8 kIsaRipRelative = 1; // isa_site::flags
constexpr int kIsaSetReciprocals = 16;

enum isa_kind : u8 {
    isa_movbe_load = 1,
    isa_movbe_store = 2,
    isa_lzcnt = 3,
    isa_tzcnt = 4,
    isa_andn = 5,
    isa_bextr = 6,
    isa_blsi = 7,
    isa_blsmsk = 8,
    isa_blsr = 9,
    isa_vcvtph2ps = 10,
    isa_vcvtps2ph = 11,
    isa_vrsqrtps = 12,
    isa_vrcpps = 13,
};

enum isa_mode : u8 { isa_mode_jump = 0, isa_mode_relocate = 1, isa_mode_trap = 2, isa_mode_none = 3 };

// The file: this header, then site_count records; little-endian throughout.
struct isa_table_header {
    char magic[8]; // "Q7ISA1\0\0"
    u64 image_size;
    u8 sha256[32]; // of the image bytes as stored in the boot file
    u32 site_count;
    u32 reserved; // kept, not interpreted
    u64 unused;
};
static_assert(sizeof(isa_table_header) == 64);

// Registers are numbered in x86 encoding order; 255 is the memory operand
// (dest, src1, src2) or no register (base, index).
struct isa_site {
    u64 offset; // image offset of the instruction; strictly ascending
    u8 length;  // 4 to 15
    u8 kind;    // isa_kind
    u8 width;   // operand bits 16/32/64 (kinds 1-9), vector bytes 16/32 (12, 13)
    u8 mode;    // isa_mode
    u8 dest;
    u8 src1;
    u8 src2;
    u8 form;
    u8 base;
    u8 index;
    u8 scale; // 1, 2, 4, 8, or 0 without index
    u8 flags; // kIsaRipRelative: address = image base + disp
    u8 rel_pos; // mode 1: position of a rel32 field in carried[], 0 for none
    u8 unused[3];
    u64 disp; // added with wrap-around
    u8 bytes[15]; // the instruction as expected in the image
    u8 carried_length;
    u8 carried[16]; // mode 1: the following instructions' bytes
};
static_assert(sizeof(isa_site) == 64);

struct isa_table {
    std::vector<isa_site> sites;
    std::vector<u64> counts; // executions per site (statistics, unordered increments)
    u64 image_size = 0;
    u8 digest[32] = {};
    u8* image_base = nullptr; // both set when the rewrite is applied
    u8* stub_area = nullptr;
};

struct isa_result {
    u32 rewritten = 0;
    u32 jump = 0;
    u32 relocated = 0;
    u32 trap = 0;
    u32 skipped = 0;
    u32 impossible = 0; // sites that cannot be emulated (then nothing is patched)
};

// Reads and checks a table; null after printing "ISA: <message>" on stderr.
std::unique_ptr<isa_table> isa_table_load(const char* path);

// 0 when the image has the table's size and SHA-256, else 1.
int isa_table_matches(const isa_table& table, const u8* image, u64 size);

u64 isa_stub_area_size(const isa_table& table);

// Patches the sites whose set bit is in mask (stub area: isa_stub_area_size
// bytes, writable, within rel32 reach of the image).
void isa_rewrite_apply(isa_result* result, isa_table& table, u8* image, u8* stub_area, int mask);

// Index of the site whose stub slot holds address, or -1.
long isa_rewrite_site_of_stub(const isa_table* table, u64 address);

const char* isa_kind_name(unsigned kind);
u32 isa_site_set(const isa_site& site);

// "ISA: most executed sites:" and the ten most executed ones.
void isa_rewrite_report(const isa_table* table, std::FILE* stream);

// Serves an int3 at address: 1 when it is a trap-mode site, which is then
// emulated on registers (flags, then the 16 general registers), with
// *new_ip the address after the instruction; else 0.
int isa_rewrite_trap(isa_table* table, u64 address, u64* registers, u64* new_ip);

// The site being emulated on the calling thread, null outside the emulator:
// a fault there comes from the game's operands.
const isa_site* isa_emulating_site();

// The table in force for the fault handler (null when none).
isa_table* isa_rewrite_active();
void isa_rewrite_set_active(isa_table* table);
