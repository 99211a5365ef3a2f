// The rewrite table's checks, the choice and patching of sites, the
// relocated and trapped sites, the exact-reciprocal stub, the start-up lines
// and the fault report's rewrite parts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>

#include "boot_file.h"
#include "cpu_check.h"
#include "boot_writer.h"
#include "faults.h"
#include "emulate.h"
#include "rewrite.h"
#include "rewrite_steps.h"
#include "isa_sites.h"
#include "isa_test_support.h"
#include "loader.h"
#include "process.h"
#include "startup.h"

namespace {
namespace rewrite {

using namespace isatest;
using kwtest::run_in_child;

// ---- table file -------------------------------------------------------

constexpr u64 kImageSize = 0x100;

// The operand fields have to agree with the instruction bytes, because the loader decodes the
// bytes again and compares. Here the last byte, 0xC1, is 11 000 001 in binary: reg 0 (rax) is dest
// and rm 1 (rcx) is src1. A register source has no base or index, hence kIsaNoRegister in both.
isa_site lzcnt_site(u64 offset) {
    isa_site s = {};
    s.offset = offset;
    s.length = 5;
    s.kind = isa_lzcnt;
    s.width = 64;
    s.mode = isa_mode_jump;
    s.dest = 0;
    s.src1 = 1;
    s.src2 = kIsaNoRegister;
    s.base = s.index = kIsaNoRegister;
    const u8 bytes[] = {0xF3, 0x48, 0x0F, 0xBD, 0xC1};
    std::memcpy(s.bytes, bytes, sizeof bytes);
    return s;
}

// A valid table of three sorted records over an image of nops, which each test spoils in one
// place. The image does not hold the lzcnt bytes: loading a table looks at the file alone, and the
// image comes in later, through isa_table_matches.
struct TableFile {
    kwtest::TempDir dir;
    Bytes image = Bytes(kImageSize, 0x90);
    std::vector<isa_site> sites = {lzcnt_site(0x10), lzcnt_site(0x20), lzcnt_site(0x30)};
    // Two levels can be spoiled: a test changes sites before the call to get a well-formed file
    // with a bad record, or passes mutate to change the finished bytes, header included. The
    // returned path is valid as long as dir lives.
    std::string write(const std::function<void(Bytes&)>& mutate = {}) {
        Bytes bytes = mkisa::table_bytes(image, sites);
        if (mutate) {
            mutate(bytes);
        }
        return dir.write("table.bin", bytes.data(), bytes.size());
    }
};

struct LoadCase {
    const char* name;
    // Record 1 has a neighbour on each side, so it can break the sort order, and its index is not
    // the 0 that an unset counter would print.
    std::function<void(isa_site&)> record; // applied to record 1
    const char* message;
};

TEST(IsaTable, RefusesEveryInvalidRecordWithItsIndex) {
    const char* invalid = "ISA: invalid table record 1\n";
    // Each case changes as few fields as it can, so that one rule alone refuses it. For example
    // "span past the image" starts at 0x100 - 4 = 0xFC and its 5 bytes end at 0x101, one past the
    // end; "rel field too far" puts a 4-byte field at 2, which ends at 6 in 5 carried bytes.
    const LoadCase cases[] = {
        {"length 3", [](isa_site& s) { s.length = 3; }, invalid},
        {"length 16", [](isa_site& s) { s.length = 16; }, invalid},
        {"carried 16", [](isa_site& s) { s.carried_length = 16; }, invalid},
        {"kind 0", [](isa_site& s) { s.kind = 0; }, invalid},
        {"kind 14", [](isa_site& s) { s.kind = 14; }, invalid},
        {"mode 4", [](isa_site& s) { s.mode = 4; }, invalid},
        {"dest 16", [](isa_site& s) { s.dest = 16; }, invalid},
        {"index 200", [](isa_site& s) { s.index = 200; }, invalid},
        {"form 3", [](isa_site& s) { s.form = 3; }, invalid},
        {"width 8", [](isa_site& s) { s.width = 8; }, invalid},
        {"reciprocal width 64", [](isa_site& s) { s.kind = isa_vrcpps, s.width = 64, s.dest = s.src1 = 1; }, invalid},
        {"reciprocal form 1", [](isa_site& s) { s.kind = isa_vrcpps, s.width = 16, s.src1 = 2, s.form = 1; }, invalid},
        {"reciprocal memory", [](isa_site& s) { s.kind = isa_vrcpps, s.width = 16, s.src1 = 255; }, invalid},
        {"reciprocal trap", [](isa_site& s) { s.kind = isa_vrcpps, s.width = 16, s.src1 = 2, s.mode = 2, s.length = 4; },
         invalid},
        {"scale 3", [](isa_site& s) { s.scale = 3, s.index = 2; }, invalid},
        {"scale 0 with index", [](isa_site& s) { s.index = 2; }, invalid},
        {"rel field without mode 1", [](isa_site& s) { s.rel_pos = 1, s.carried_length = 5; }, invalid},
        {"rel field too far", [](isa_site& s) { s.mode = 1, s.length = 4, s.carried_length = 5, s.rel_pos = 2; },
         invalid},
        {"mode 1 length 5", [](isa_site& s) { s.mode = 1, s.carried_length = 1; }, invalid},
        {"mode 1 nothing carried", [](isa_site& s) { s.mode = 1, s.length = 4; }, invalid},
        {"mode 0 length 4", [](isa_site& s) { s.length = 4; }, invalid},
        {"mode 2 length 5", [](isa_site& s) { s.mode = 2; }, invalid},
        {"span past the image", [](isa_site& s) { s.offset = kImageSize - 4; }, invalid},
        // Fields that are valid alone but not what the instruction's bytes say.
        {"another source register", [](isa_site& s) { s.src1 = 2; }, invalid},
        {"another width", [](isa_site& s) { s.width = 32; }, invalid},
        {"another kind", [](isa_site& s) { s.kind = isa_tzcnt; }, invalid},
        {"a memory operand", [](isa_site& s) { s.src1 = kIsaNoRegister, s.disp = 8; }, invalid},
        {"bytes of no instruction", [](isa_site& s) { s.bytes[0] = 0x0F, s.bytes[1] = 0x0B; }, invalid},
        {"carried bytes cut short", [](isa_site& s) {
             // The record becomes a valid 4-byte lzcnt eax, ecx, and 4 + 2 carried bytes are
             // enough for the 5-byte jump. What remains wrong is the carried part: 0xE8 opens a
             // 5-byte call rel32, of which 2 bytes are present.
             s.length = 4, s.width = 32, s.mode = 1, s.carried_length = 2, s.bytes[1] = 0x0F, s.bytes[2] = 0xBD, s.bytes[3] = 0xC1;
             s.carried[0] = 0xE8, s.carried[1] = 0; }, invalid},
        {"same offset", [](isa_site& s) { s.offset = 0x10; }, "ISA: table records are not sorted\n"},
        {"lower offset", [](isa_site& s) { s.offset = 0x08; }, "ISA: table records are not sorted\n"},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table for every case, since record() changes it in place.
        TableFile t;
        c.record(t.sites[1]);
        const std::string path = t.write();
        testing::internal::CaptureStderr();
        EXPECT_EQ(isa_table_load(path.c_str()), nullptr);
        // The whole of stderr is compared, so a second message for the same file would fail too.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

TEST(IsaTable, RefusesBadFilesWithTheirMessages) {
    struct FileCase {
        const char* name;
        std::function<void(Bytes&)> mutate;
        bool with_path;
        const char* message;
    };
    // The count is little-endian at bytes 48 to 51, so 1, 0, 0x10, 0 reads as 0x100001, one more
    // than 2^20. It is refused for being too large although the size would not fit it either,
    // which fixes the order of those two checks. A record takes 64 bytes.
    const FileCase cases[] = {
        {"short", [](Bytes& b) { b.resize(10); }, true, "not a Q7ISA1 table: "},
        {"magic", [](Bytes& b) { b[5] = '2'; }, true, "not a Q7ISA1 table: "},
        {"magic padding", [](Bytes& b) { b[7] = 1; }, true, "not a Q7ISA1 table: "},
        {"too many sites", [](Bytes& b) { b[48] = 1, b[49] = 0, b[50] = 0x10, b[51] = 0; }, false,
         "table has too many sites"},
        {"one byte more", [](Bytes& b) { b.push_back(0); }, false, "table size does not match its site count"},
        {"one record less", [](Bytes& b) { b.resize(b.size() - 64); }, false,
         "table size does not match its site count"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.name);
        TableFile t;
        const std::string path = t.write(c.mutate);
        testing::internal::CaptureStderr();
        EXPECT_EQ(isa_table_load(path.c_str()), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("ISA: ") + c.message + (c.with_path ? path : "") + "\n");
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(isa_table_load("/nonexistent/table.bin"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ISA: cannot open rewrite table /nonexistent/table.bin\n");
}

TEST(IsaTable, MatchesOnlyTheImageItWasWrittenFor) {
    TableFile t;
    const auto table = isa_table_load(t.write().c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->sites.size(), 3u);
    // Every site owns a slot of 256 bytes in the stub area, whether or not its mode will use one.
    EXPECT_EQ(isa_stub_area_size(*table), 3 * 256u);
    EXPECT_EQ(isa_table_matches(*table, t.image.data(), t.image.size()), 0);
    EXPECT_EQ(isa_table_matches(*table, t.image.data(), t.image.size() - 1), 1); // size differs, digest aside
    Bytes changed = t.image;
    // Offset 0x80 lies outside all three sites, which end at 0x34, so the digest has to cover the
    // whole image and not just the bytes to be patched.
    changed[0x80] ^= 1;
    EXPECT_EQ(isa_table_matches(*table, changed.data(), changed.size()), 1);

    // The header's size counts even when the digest is right for the bytes.
    const std::string wrong_size = t.write([](Bytes& b) { b[8] += 1; });
    // The changed table still loads, because the loader has no image to compare the size with.
    // Byte 8 begins the image size, so 0x100 became 0x101 and isa_table_matches has to notice it.
    const auto other = isa_table_load(wrong_size.c_str());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(isa_table_matches(*other, t.image.data(), t.image.size()), 1);
}

TEST(IsaTable, EmptyTableLoadsMatchesAndRewritesNothing) {
    TableFile t;
    t.sites.clear();
    const auto table = isa_table_load(t.write().c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(isa_table_matches(*table, t.image.data(), t.image.size()), 0);
    isa_result r;
    const Bytes before = t.image;
    // With no sites there is no slot to fill, so a null stub area is accepted here.
    isa_rewrite_apply(&r, *table, t.image.data(), nullptr, -1);
    EXPECT_EQ(r.rewritten + r.skipped + r.impossible, 0u);
    EXPECT_EQ(t.image, before);
}

// The set values are single bits that form the masks passed to isa_rewrite_apply: 1 movbe, 2 the
// tzcnt to blsr group, 4 lzcnt, 8 the half-float conversions, 16 the reciprocals. Kinds outside 1
// to 13 give "?" and no set, so no mask can select them.
TEST(IsaTable, KindNamesAndSets) {
    const struct {
        unsigned kind;
        const char* name;
        u32 set;
    } kinds[] = {{0, "?", 0},          {1, "movbe", 1},      {2, "movbe", 1},       {3, "lzcnt", 4},
                 {4, "tzcnt", 2},      {5, "andn", 2},       {6, "bextr", 2},       {7, "blsi", 2},
                 {8, "blsmsk", 2},     {9, "blsr", 2},       {10, "vcvtph2ps", 8},  {11, "vcvtps2ph", 8},
                 {12, "vrsqrtps", 16}, {13, "vrcpps", 16},   {14, "?", 0},          {255, "?", 0}};
    for (const auto& k : kinds) {
        isa_site s = {};
        s.kind = static_cast<u8>(k.kind);
        EXPECT_STREQ(isa_kind_name(k.kind), k.name) << k.kind;
        EXPECT_EQ(isa_site_set(s), k.set) << k.kind;
    }
    // The values are EFLAGS bits: 0x41 is CF and ZF, 0x841 adds OF, and 0x8C1 adds SF to that. A
    // flag outside the mask must come through the emulator unchanged, and movbe defines none.
    EXPECT_EQ(isa_defined_flags(isa_lzcnt), 0x41u);
    EXPECT_EQ(isa_defined_flags(isa_andn), 0x8C1u);
    EXPECT_EQ(isa_defined_flags(isa_bextr), 0x841u);
    EXPECT_EQ(isa_defined_flags(isa_movbe_load), 0u);
}

// ---- emulator edge cases ----------------------------------------------

TEST(IsaEmulator, EdgeCasesOfTheKinds) {
    struct Case {
        const char* name;
        u8 kind;
        u8 width;
        u64 src, src2, dest_before;
        u64 result;
        u64 flags; // of the defined ones
    };
    // In bextr the low byte of src2 is the start and the next byte the length. 0x0846 starts at
    // 70, past bit 63, and gives 0; 0xC808 starts at 8 with length 200, which is cut at the
    // operand's end, so 0xFFFFFFFF becomes 0x00FFFFFF. A 16-bit result replaces the low word
    // alone, while a 32-bit one clears the upper half of the register.
    const Case cases[] = {
        {"lzcnt 0", isa_lzcnt, 32, 0, 0, 0, 32, 0x1},
        {"lzcnt 1", isa_lzcnt, 64, 1, 0, 0, 63, 0},
        {"lzcnt top", isa_lzcnt, 16, 0x8000, 0, 0, 0, 0x40},
        {"tzcnt 0", isa_tzcnt, 16, 0, 0, 0, 16, 0x1},
        {"tzcnt 1", isa_tzcnt, 64, 1, 0, 0, 0, 0x40},
        {"bextr start 70", isa_bextr, 64, ~0ull, 0x0846, 0, 0, 0x40},
        {"bextr length 0", isa_bextr, 64, ~0ull, 0x0008, 0, 0, 0x40},
        {"bextr 8/200 on 32", isa_bextr, 32, 0xFFFFFFFFull, 0xC808, 0, 0x00FFFFFF, 0},
        {"16-bit keeps the top", isa_lzcnt, 16, 0x00FF, 0, 0xAAAABBBBCCCCDDDDull, 0xAAAABBBBCCCC0008ull, 0},
        {"32-bit clears the top", isa_lzcnt, 32, 0x00FF, 0, 0xAAAABBBBCCCCDDDDull, 24, 0},
        {"blsmsk 0", isa_blsmsk, 32, 0, 0, 0, 0xFFFFFFFF, 0x81},
        {"blsi 0", isa_blsi, 64, 0, 0, 0, 0, 0x40},
        {"blsi 0x30", isa_blsi, 64, 0x30, 0, 0, 0x10, 0x1},
        {"blsr 0", isa_blsr, 32, 0, 0, 0, 0, 0x41},
        {"andn", isa_andn, 64, 0xF0, 0xFF, 0, 0x0F, 0},
        {"movbe 16", isa_movbe_load, 16, 0x1234, 0, 0xFFFF0000FFFF0000ull, 0xFFFF0000FFFF3412ull, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        isa_site s = {};
        s.kind = c.kind;
        s.width = c.width;
        s.dest = 0, s.src1 = 1, s.src2 = 2;
        s.base = s.index = kIsaNoRegister;
        // Slot 0 holds the flags and slot 1 + n holds register n, so dest 0, src1 1 and src2 2 are
        // r[1], r[2] and r[3].
        u64 r[17] = {};
        r[0] = 0x202 | 0x14 | 0x8C1; // PF and AF set, all defined flags set
        r[1] = c.dest_before, r[2] = c.src, r[3] = c.src2;
        isa_emulate(&s, r);
        EXPECT_EQ(r[1], c.result);
        const u64 defined = isa_defined_flags(c.kind);
        // Starting from ones, a defined flag the emulator fails to clear shows up here, just as a
        // flag it fails to set does.
        EXPECT_EQ(r[0] & defined, c.flags & defined);
        EXPECT_EQ(r[0] & ~defined, (0x202u | 0x14u | 0x8C1u) & ~defined); // PF, AF and the rest unchanged
    }
}

TEST(IsaEmulator, MemoryOperandAddresses) {
    u64 cells[2] = {0x0000000000000100ull, 0x0000000000000100ull};
    u64& cell = cells[0];
    isa_site s = {};
    s.kind = isa_lzcnt;
    s.width = 64;
    s.dest = 0, s.src1 = kIsaNoRegister;
    s.base = s.index = kIsaNoRegister;
    s.disp = reinterpret_cast<u64>(&cell); // displacement alone
    // Both cells hold 0x100, whose highest set bit is bit 8, so a 64-bit lzcnt gives 63 - 8 = 55
    // for either address form.
    u64 r[17] = {0x202};
    isa_emulate(&s, r);
    EXPECT_EQ(r[1], 55u);
    // Relative to the image: image base + displacement.
    s.flags = kIsaRipRelative;
    s.disp = 8;
    // The image base is kept by the emulator and is not an argument of isa_emulate, so it has to
    // be set before a site flagged kIsaRipRelative is emulated.
    isa_emulate_set_image(reinterpret_cast<const u8*>(cells)); // the second cell
    // Cleared because the first call left 55 here, and an emulation that wrote nothing would
    // otherwise pass.
    r[1] = 0;
    isa_emulate(&s, r);
    EXPECT_EQ(r[1], 55u);
}

// ---- patching ----------------------------------------------------------

struct SmallImage {
    // One page of code followed by one page for the stubs. Being adjacent, the two are within
    // reach of a rel32 jump, and the page has room for 16 slots of 256 bytes if it is 4096 bytes
    // long.
    Mapping map{2 * kPage};
    u8* code() const { return map.base(); }
    u8* stubs() const { return map.base() + kPage; }
    void put(std::size_t at, const Bytes& b) const { std::memcpy(code() + at, b.data(), b.size()); }
    // The finder sees the whole code page, but looks for instructions in the first size bytes.
    // Call it before isa_rewrite_apply, as it reads the bytes that are in the image now.
    std::vector<isa_site> sites(std::size_t size = 0x100) const {
        const mkisa::CodeRange range{0, size};
        return mkisa::find_sites({code(), kPage}, {&range, 1});
    }
};

// counts runs parallel to sites, with one execution counter per record, so it must have the same
// length before any rewritten code runs.
isa_table table_of(const std::vector<isa_site>& sites) {
    isa_table t;
    t.sites.assign(sites.begin(), sites.end());
    t.counts.assign(t.sites.size(), 0);
    return t;
}

const Bytes kLzcnt64 = {0xF3, 0x48, 0x0F, 0xBD, 0xC1}; // lzcnt rax, rcx
const Bytes kLzcnt32 = {0xF3, 0x0F, 0xBD, 0xC1};       // lzcnt eax, ecx
const Bytes kVrcpps = {0xC5, 0xF8, 0x53, 0xCA};        // vrcpps xmm1, xmm2
const Bytes kVcvtph2ps = {0xC4, 0xE2, 0x79, 0x13, 0xCA}; // vcvtph2ps xmm1, xmm2

// The 7-byte instruction at 0x10 becomes E9 with its 4-byte displacement at 0x11 to 0x14, and the
// bytes at 0x15 and 0x16 that the jump does not need become nops.
TEST(IsaPatch, JumpToTheSlotAndNopsOverTheRest) {
    SmallImage img;
    std::memset(img.code(), 0x90, 0x100);
    img.put(0x10, {0xF3, 0x48, 0x0F, 0xBD, 0x44, 0x24, 0x08}); // lzcnt rax, [rsp + 8]: 7 bytes
    isa_table t = table_of(img.sites());
    ASSERT_EQ(t.sites.size(), 1u);
    EXPECT_EQ(t.sites[0].mode, isa_mode_jump);
    isa_result r;
    isa_rewrite_apply(&r, t, img.code(), img.stubs(), 4);
    EXPECT_EQ(r.rewritten, 1u);
    EXPECT_EQ(r.jump, 1u);
    EXPECT_EQ(img.code()[0x10], 0xE9);
    s32 displacement;
    std::memcpy(&displacement, img.code() + 0x11, 4);
    // A rel32 displacement counts from the end of the jump, 0x10 + 5 = 0x15. Site 0 has the first
    // slot, so the stored value is kPage - 0x15.
    EXPECT_EQ(img.code() + 0x15 + displacement, img.stubs());
    EXPECT_EQ(img.code()[0x15], 0x90);
    EXPECT_EQ(img.code()[0x16], 0x90);
    EXPECT_EQ(t.image_base, img.code());
    EXPECT_EQ(t.stub_area, img.stubs());
    // An address maps to a site through its 256-byte slot: offset 255 is the last byte of slot 0.
    // Offset 256 would be slot 1, which a table of one site does not have.
    EXPECT_EQ(isa_rewrite_site_of_stub(&t, reinterpret_cast<u64>(img.stubs()) + 255), 0);
    EXPECT_EQ(isa_rewrite_site_of_stub(&t, reinterpret_cast<u64>(img.stubs()) + 256), -1);
    EXPECT_EQ(isa_rewrite_site_of_stub(&t, reinterpret_cast<u64>(img.stubs()) - 1), -1);
}

TEST(IsaPatch, MasksSelectTheKinds) {
    SmallImage img;
    std::memset(img.code(), 0x90, 0x100);
    img.put(0x10, kLzcnt64);
    img.put(0x20, kVrcpps);
    const std::vector<isa_site> sites = img.sites();
    ASSERT_EQ(sites.size(), 2u);
    {
        isa_table t = table_of(sites);
        isa_result r;
        isa_rewrite_apply(&r, t, img.code(), img.stubs(), 16);
        EXPECT_EQ(r.rewritten, 1u);
        EXPECT_EQ(img.code()[0x10], 0xF3); // lzcnt untouched
        EXPECT_EQ(img.code()[0x20], 0xE9);
    }
    // Restores the site for the second pass. The jump took 5 bytes and vrcpps has 4, so the nop at
    // 0x24 was overwritten as well and has to be put back, or the carried bytes would no longer
    // match the record.
    img.put(0x20, kVrcpps);
    img.put(0x24, {0x90});
    {
        isa_table t = table_of(sites);
        isa_result r;
        isa_rewrite_apply(&r, t, img.code(), img.stubs(), 4 | 2 | 1);
        EXPECT_EQ(r.rewritten, 1u);
        EXPECT_EQ(img.code()[0x10], 0xE9);
        EXPECT_EQ(img.code()[0x20], 0xC5); // the reciprocal stays
    }
}

// The sites are recorded first and the code is changed afterwards, so that the table and the image
// disagree. What follows depends on what changed: a changed site is left alone, while a changed
// neighbour still allows the one-byte int3, provided the kind has a trap path. The reciprocals
// have none and are skipped.
TEST(IsaPatch, SkipsAndRefusesWithTheirLines) {
    SmallImage img;
    std::memset(img.code(), 0x90, 0x100);
    img.put(0x10, kLzcnt64);
    img.put(0x20, kLzcnt32); // carries the following nop along
    img.put(0x30, kVrcpps);
    std::vector<isa_site> sites = img.sites();
    ASSERT_EQ(sites.size(), 3u);
    ASSERT_EQ(sites[1].mode, isa_mode_relocate);
    ASSERT_EQ(sites[2].mode, isa_mode_relocate);

    // Bytes changed (as a patch file could), next instructions changed.
    img.code()[0x13] = 0xBC;
    // The 4-byte sites at 0x20 and 0x30 need a fifth byte for their jump and so had planned to
    // carry the nop after them, at 0x24 and 0x34.
    img.code()[0x24] = 0xC3;
    img.code()[0x34] = 0xC3;
    isa_table t = table_of(sites);
    isa_result r;
    testing::internal::CaptureStdout();
    isa_rewrite_apply(&r, t, img.code(), img.stubs(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ISA: site 0x10 lzcnt skipped: bytes changed\n"
              "ISA: site 0x20 lzcnt: next instruction changed, int3 fallback\n"
              "ISA: site 0x30 vrcpps skipped: next instruction changed\n");
    EXPECT_EQ(r.rewritten, 1u);
    EXPECT_EQ(r.trap, 1u);
    EXPECT_EQ(r.skipped, 2u);
    // The fallback is written back to the table, so a record's mode tells how the site was really
    // patched, not what the finder chose.
    EXPECT_EQ(t.sites[1].mode, isa_mode_trap);
    EXPECT_EQ(img.code()[0x20], 0xCC);
    EXPECT_EQ(img.code()[0x21], 0x0F); // only the first byte
    EXPECT_EQ(img.code()[0x10], 0xF3);

    // A reciprocal site without room is left as it is.
    std::vector<isa_site> none = {sites[2]};
    // For a reciprocal, mode none counts as skipped, not as impossible: the CPU can still run the
    // original instruction, so start-up need not stop.
    none[0].mode = isa_mode_none;
    isa_table tn = table_of(none);
    testing::internal::CaptureStdout();
    isa_rewrite_apply(&r, tn, img.code(), img.stubs(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ISA: site 0x30 vrcpps left as it is: no room for the jump\n");
    // r still held 2 skipped sites from the first pass, so the 1 expected here also shows that
    // isa_rewrite_apply starts the result afresh.
    EXPECT_EQ(r.skipped, 1u);
}

// One selected site that cannot be emulated must keep every other one from being patched, too. The
// comparison with the bytes saved before shows that the image is not left half rewritten.
TEST(IsaPatch, SitesThatCannotBeEmulatedPatchNothing) {
    SmallImage img;
    std::memset(img.code(), 0x90, 0x100);
    img.put(0x10, kLzcnt64);
    img.put(0x20, kVcvtph2ps);
    std::vector<isa_site> sites = img.sites();
    ASSERT_EQ(sites.size(), 2u);
    const Bytes before(img.code(), img.code() + 0x100);
    {
        // F16C has a stub but no trap path: as a trap it counts as impossible.
        std::vector<isa_site> trapped = sites;
        // The lzcnt at 0x10 could still be patched on its own; the untouched image shows that the
        // impossible site holds it back.
        trapped[1].mode = isa_mode_trap;
        isa_table t = table_of(trapped);
        isa_result r;
        isa_rewrite_apply(&r, t, img.code(), img.stubs(), -1);
        EXPECT_EQ(r.impossible, 1u);
        EXPECT_EQ(r.rewritten, 0u);
        EXPECT_EQ(Bytes(img.code(), img.code() + 0x100), before);
    }
    {
        sites[0].mode = isa_mode_none;
        isa_table t = table_of(sites);
        isa_result r;
        // Mask 4 leaves the F16C site out, so the one impossible site counted is the lzcnt whose
        // mode was set to none.
        isa_rewrite_apply(&r, t, img.code(), img.stubs(), 4);
        EXPECT_EQ(r.impossible, 1u);
        EXPECT_EQ(Bytes(img.code(), img.code() + 0x100), before);
    }
}

// Each site stands for one reason to choose a mode. A length of 5 or more allows the jump, a
// shorter one has to carry the next instruction, and a segment override or a reciprocal from
// memory rules the site out whatever its length.
TEST(IsaFinder, ChoosesModesAndWritesALoadableTable) {
    SmallImage img;
    std::memset(img.code(), 0x90, 0x100);
    img.put(0x10, {0x64, 0x48, 0x0F, 0x38, 0xF0, 0x01}); // movbe rax, fs:[rcx]: segment override
    img.put(0x20, {0xC5, 0xF8, 0x53, 0x08});             // vrcpps xmm1, [rax]: memory source
    // Four bytes are one too few for the jump, and the rel8 branch after them cannot be carried
    // into a stub. An lzcnt here would become a trap; a reciprocal has no trap path, so its mode
    // is none.
    img.put(0x30, kVrcpps);                               // followed by a jmp rel8: no trap for it
    img.put(0x34, {0xEB, 0x00});
    img.put(0x40, {0x0F, 0x38, 0xF1, 0x0D, 0x10, 0x00, 0x00, 0x00}); // movbe [rip + 0x10], ecx
    img.put(0x50, kLzcnt32);                                         // carries call rel32
    img.put(0x54, {0xE8, 0x00, 0x01, 0x00, 0x00});
    const std::vector<isa_site> sites = img.sites();
    ASSERT_EQ(sites.size(), 5u);
    EXPECT_EQ(sites[0].mode, isa_mode_none);
    EXPECT_EQ(sites[1].mode, isa_mode_none);
    EXPECT_EQ(sites[2].mode, isa_mode_none);
    EXPECT_EQ(sites[3].mode, isa_mode_jump);
    EXPECT_EQ(sites[3].kind, isa_movbe_store);
    EXPECT_EQ(sites[3].flags, kIsaRipRelative);
    // The instruction is 8 bytes long and ends at 0x48, from where rip-relative operands count.
    // The finder stores the sum, 0x58, so that the emulator needs the image base and not the
    // instruction's address.
    EXPECT_EQ(sites[3].disp, 0x48u + 0x10u); // image offset of the operand
    EXPECT_EQ(sites[3].src1, 1);
    EXPECT_EQ(sites[4].mode, isa_mode_relocate);
    // The displacement follows the one-byte opcode 0xE8 in the carried bytes. The position is
    // recorded because the field has to be adjusted when the call moves into the stub.
    EXPECT_EQ(sites[4].rel_pos, 1);
    EXPECT_EQ(sites[4].carried_length, 5);

    kwtest::TempDir dir;
    // The digest is made over the whole page, so the same kPage bytes have to be given to
    // isa_table_matches below.
    const Bytes image(img.code(), img.code() + kPage);
    const Bytes bytes = mkisa::table_bytes(image, sites);
    const std::string path = dir.write("t.bin", bytes.data(), bytes.size());
    const auto table = isa_table_load(path.c_str());
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(isa_table_matches(*table, image.data(), image.size()), 0);
}

// ---- relocation, trap and reciprocal stubs, run -----------------------

void initial_state(State* st, const std::function<void(State*)>& setup);

// Runs the probe natively and rewritten (mask), returning both states.
struct Runs {
    State native, rewritten;
    isa_table table;
    isa_result result;
};

// The same code and the same start state go through the CPU and through the rewrite, so the
// hardware is the reference for the emulator. forced_mode replaces the finder's choice for all
// sites; -1 keeps it. The native run executes the real instruction, so it needs a CPU that has it.
Runs run_both(const Probe& probe, const std::function<void(State*)>& setup, int mask, int forced_mode = -1) {
    Runs out;
    Mapping native(kPage);
    std::memcpy(native.base(), probe.code.data(), probe.code.size());
    native.protect(0, kPage, PROT_READ | PROT_EXEC);
    initial_state(&out.native, setup);
    call_probe(native.base(), &out.native);

    Mapping image(2 * kPage);
    std::memcpy(image.base(), probe.code.data(), probe.code.size());
    const mkisa::CodeRange range{0, probe.code.size()};
    out.table = table_of(mkisa::find_sites(probe.code, {&range, 1}));
    // Has to happen before isa_rewrite_apply, which patches according to the mode in each record.
    if (forced_mode >= 0) {
        for (isa_site& site : out.table.sites) {
            site.mode = static_cast<u8>(forced_mode);
        }
    }
    // Patching and filling the stubs write to both pages, so this comes before protect takes the
    // write permission away.
    isa_rewrite_apply(&out.result, out.table, image.base(), image.base() + kPage, mask);
    image.protect(0, 2 * kPage, PROT_READ | PROT_EXEC);
    install_faults_once();
    // The int3 of a trap site arrives as a signal, whose handler has no argument for the table and
    // finds it through this setting. Both the handler and the active table must be in place before
    // the probe runs.
    isa_rewrite_set_active(&out.table);
    initial_state(&out.rewritten, setup);
    call_probe(image.base(), &out.rewritten);
    // Cleared before out goes to the caller, so that a later trap does not look up a table whose
    // code is no longer in use.
    isa_rewrite_set_active(nullptr);
    return out;
}

// Gives every register a value of its own, so that a stub that spoils or swaps registers is
// noticed. setup runs last and can replace any of it.
void initial_state(State* st, const std::function<void(State*)>& setup) {
    std::memset(st, 0, sizeof *st);
    st->regs[0] = kFlagsFixed;
    for (int n = 0; n < 16; ++n) {
        // Register n gets the digit n + 1 in every place: rcx, number 1, holds 0x2222222222222222.
        // For n = 15 the product wraps to 0x1111111111111110, which still differs from the value
        // of register 0.
        st->regs[1 + n] = 0x1111111111111111ull * static_cast<u64>(n + 1);
    }
    for (int v = 0; v < 16; ++v) {
        for (int i = 0; i < 32; ++i) {
            // The largest value is 0x40 + 45 + 31 = 0x8C, so no byte wraps, and neighbouring
            // registers differ by 3 in each byte.
            st->ymm[v][i] = static_cast<u8>(0x40 + 3 * v + i);
        }
    }
    setup(st);
}

// rsp is left out of the comparison. The flag mask 0x8D5 is CF, PF, AF, ZF, SF and OF; a test that
// cares about another flag, such as DF, has to compare it itself.
void expect_same(const State& a, const State& b) {
    for (int n = 0; n < 16; ++n) {
        if (n != kRsp) {
            EXPECT_EQ(a.regs[1 + n], b.regs[1 + n]) << "register " << n;
        }
    }
    EXPECT_EQ(a.regs[0] & 0x8D5, b.regs[0] & 0x8D5);
    EXPECT_EQ(0, std::memcmp(a.ymm, b.ymm, sizeof a.ymm));
}

TEST(IsaRun, RelocatedRel32CallStillReachesItsTarget) {
    // lzcnt eax, ecx; call helper; ... helper: add rax, 0x100; ret
    Bytes call = {0xE8, 0, 0, 0, 0};
    // The displacement depends on where the helper ends up, which is known once the blob is built,
    // so the call starts with zeros and is patched below.
    Probe p = probe_blob(kLzcnt32, call);
    const std::size_t call_end = p.insn_offset + 4 + 5;
    const std::size_t helper = p.code.size();
    const s32 rel = static_cast<s32>(helper - call_end);
    // Four bytes of lzcnt and one opcode byte precede the field, hence the 5. The value counts
    // from call_end, where the call returns to.
    std::memcpy(&p.code[p.insn_offset + 5], &rel, 4);
    p.code.insert(p.code.end(), {0x48, 0x05, 0x00, 0x01, 0x00, 0x00, 0xC3});
    // 0x00F00000 has bit 23 as its highest set bit, so lzcnt gives 31 - 23 = 8, and the helper
    // adds 0x100. From the stub the call starts at another address: with an unadjusted
    // displacement it would miss the helper.
    const Runs runs = run_both(p, [](State* s) { s->regs[1 + 1] = 0x00F00000; }, -1);
    ASSERT_EQ(runs.table.sites.size(), 1u);
    EXPECT_EQ(runs.table.sites[0].mode, isa_mode_relocate);
    EXPECT_EQ(runs.table.sites[0].rel_pos, 1);
    EXPECT_EQ(runs.result.relocated, 1u);
    EXPECT_EQ(runs.native.regs[1], 8u + 0x100);
    expect_same(runs.native, runs.rewritten);
    EXPECT_EQ(runs.table.counts[0], 1u);
}

TEST(IsaRun, SiteWithoutRoomGoesThroughTheTrap) {
    // lzcnt eax, ecx; jmp +0 (a rel8 branch cannot be carried along)
    const Probe p = probe_blob(kLzcnt32, {0xEB, 0x00});
    // Bit 4 is the highest set bit of 0x10, so the 32-bit count is 31 - 4 = 27. The counter below
    // shows that a trapped execution is counted like one through a stub.
    const Runs runs = run_both(p, [](State* s) { s->regs[1 + 1] = 0x10; }, -1);
    ASSERT_EQ(runs.table.sites.size(), 1u);
    EXPECT_EQ(runs.table.sites[0].mode, isa_mode_trap);
    EXPECT_EQ(runs.result.trap, 1u);
    EXPECT_EQ(runs.native.regs[1], 27u);
    expect_same(runs.native, runs.rewritten);
    EXPECT_EQ(runs.table.counts[0], 1u);
}

TEST(IsaRun, StackOperandSeesTheInterruptedStack) {
    // lzcnt rax, [rsp]: the probe's saved state pointer, a stack address
    // whose leading zeros are the same in both runs.
    const Probe p = probe_blob({0xF3, 0x48, 0x0F, 0xBD, 0x04, 0x24});
    // The instruction has 6 bytes, enough for the jump, so both modes can be forced on the same
    // code. In either one the operand has to be read at the rsp of the interrupted code, not at
    // the stack pointer in use while emulating.
    for (int mode : {int{isa_mode_jump}, int{isa_mode_trap}}) {
        SCOPED_TRACE(mode);
        const Runs runs = run_both(p, [](State*) {}, -1, mode);
        EXPECT_EQ(runs.result.rewritten, 1u);
        expect_same(runs.native, runs.rewritten);
        // A result of 64 would mean that a zero was read, which the saved pointer cannot be.
        EXPECT_LT(runs.native.regs[1], 64u);
    }
}

TEST(IsaPatch, StubOutOfReachIsSkipped) {
    SmallImage img;
    std::memset(img.code(), 0x90, 0x100);
    img.put(0x10, kLzcnt64);
    // A stub area 8 GiB away from the image.
    void* hint = img.code() + (8ull << 30);
    // rel32 reaches 2 GiB either way, so 8 GiB is well out of range. MAP_FIXED_NOREPLACE makes the
    // call fail if something is mapped there already, instead of replacing it, and the test is
    // then skipped.
    void* far = mmap(hint, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (far == MAP_FAILED) {
        GTEST_SKIP() << "no room 8 GiB above the test image";
    }
    isa_table t = table_of(img.sites());
    isa_result r;
    testing::internal::CaptureStdout();
    isa_rewrite_apply(&r, t, img.code(), static_cast<u8*>(far), -1);
    // A jump site whose slot is too far away is skipped with its bytes intact; it does not fall
    // back to int3.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ISA: site 0x10 out of rel32 range\n");
    EXPECT_EQ(r.skipped, 1u);
    EXPECT_EQ(img.code()[0x10], 0xF3);
    munmap(far, kPage);
}

// Compiled code expects DF to be clear, as the calling convention demands, while the interrupted
// code may have it set. The rewrite has to bring it back, and expect_same does not look at it, so
// it is compared here.
TEST(IsaRun, DirectionFlagSurvivesTheStub) {
    const Probe p = probe_blob(kLzcnt64);
    for (int mode : {int{isa_mode_jump}, int{isa_mode_trap}}) {
        SCOPED_TRACE(mode);
        const Runs runs = run_both(p, [](State* s) { s->regs[0] |= 0x400, s->regs[1 + 1] = 0x100; }, -1, mode);
        expect_same(runs.native, runs.rewritten);
        EXPECT_EQ(runs.rewritten.regs[0] & 0x400, 0x400u);
        EXPECT_EQ(runs.rewritten.regs[1], 55u);
    }
}

// A return of 0 tells the caller that the int3 belongs to no site. That must hold for an address
// inside the image without a record, and when no table is active at all.
TEST(IsaRun, TrapOfAnotherInt3IsNotTheRewrites) {
    isa_table t = table_of({});
    Mapping m(kPage);
    m.base()[0] = 0xCC;
    t.image_base = m.base();
    u64 regs[17] = {};
    u64 ip = 0;
    EXPECT_EQ(isa_rewrite_trap(&t, reinterpret_cast<u64>(m.base()), regs, &ip), 0);
    EXPECT_EQ(isa_rewrite_trap(nullptr, reinterpret_cast<u64>(m.base()), regs, &ip), 0);
}

void set_floats(State* s, int reg, const float (&values)[8]) { std::memcpy(s->ymm[reg], values, 32); }

// The hardware instructions give approximations, so the native run cannot serve as the reference
// for the result. The expected value is computed here by division, and the native run is used for
// the general registers and flags. Comparing all 16 vector registers reveals a scratch register
// that was not restored.
TEST(IsaRun, ExactReciprocalsKeepTheScratchRegister) {
    const float in[8] = {2.0f, 3.0f, 0.1f, 7.0f, 1e-3f, 12345.678f, 0.7f, 9.0f};
    struct Case {
        const char* name;
        Bytes insn;
        int dest, src;
        bool wide, sqrt;
    };
    const Case cases[] = {
        {"vrcpps ymm15, ymm3", {0xC5, 0x7C, 0x53, 0xFB}, 15, 3, true, false},
        {"vrcpps xmm2, xmm5", {0xC5, 0xF8, 0x53, 0xD5}, 2, 5, false, false},
        {"vrsqrtps xmm1, xmm15", {0xC4, 0xC1, 0x78, 0x52, 0xCF}, 1, 15, false, true},
        {"vrsqrtps ymm14, ymm15", {0xC4, 0x41, 0x7C, 0x52, 0xF7}, 14, 15, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe p = probe_blob(c.insn);
        const int src = c.src;
        const Runs runs = run_both(p, [&](State* s) { set_floats(s, src, in); }, 16);
        ASSERT_EQ(runs.table.sites.size(), 1u);
        EXPECT_EQ(runs.result.rewritten, 1u);
        State want = runs.rewritten;
        // Rebuilds the state the probe started from; the one register the instruction may change
        // is then written over it.
        initial_state(&want, [&](State* s) { set_floats(s, src, in); });
        float out[8] = {};
        for (int i = 0; i < (c.wide ? 8 : 4); ++i) {
            // The square root and the division each round to single precision, and memcmp below
            // wants the same bits, so the stub has to work in the same two steps.
            out[i] = c.sqrt ? 1.0f / std::sqrt(in[i]) : 1.0f / in[i];
        }
        // For the xmm forms out[4] to out[7] stay 0, because a 128-bit VEX instruction clears the
        // upper half of its destination.
        std::memcpy(want.ymm[c.dest], out, 32);
        for (int v = 0; v < 16; ++v) {
            EXPECT_EQ(0, std::memcmp(runs.rewritten.ymm[v], want.ymm[v], 32)) << "ymm" << v;
        }
        for (int n = 0; n < 16; ++n) {
            if (n != kRsp) {
                EXPECT_EQ(runs.rewritten.regs[1 + n], runs.native.regs[1 + n]);
            }
        }
        EXPECT_EQ(runs.rewritten.regs[0], runs.native.regs[0]);
    }
}

// Inputs for the F16C sites: halves and singles of every class (zeros,
// denormals, NaNs with payloads, infinities, ties, overflow).
alignas(32) u8 f16c_memory[64];

void f16c_inputs(State* s) {
    const u16 halves[16] = {0x0000, 0x8001, 0x03FF, 0x0400, 0x3C00, 0x7BFF, 0x7C00, 0xFC00,
                            0x7C01, 0xFE12, 0x3555, 0xC000, 0x0001, 0x7E00, 0x5BFF, 0x8400};
    // 0x3F801000 is 1 + 2^-11, halfway between the halves 0x3C00 and 0x3C01, so the rounding mode
    // decides. 0x477FF000 is 65520, halfway between the largest half, 65504, and 65536, and
    // becomes infinity when rounded to nearest. 0x33000001 lies just above half of the smallest
    // denormal.
    const u32 singles[8] = {0x3F801000, 0x477FF000, 0x7F800001, 0xFFC12345, 0x00000001, 0x33000001, 0xC7800000, 0x3EAAAAAB};
    for (int v = 0; v < 16; ++v) {
        if (v % 2 == 0) {
            std::memcpy(s->ymm[v], halves, 32);
        } else {
            std::memcpy(s->ymm[v], singles, 32);
        }
    }
    // Runs before each of the two runs, which matters for the stores: without the reset, the
    // rewritten run could read back what the native run had stored and pass without storing
    // anything.
    std::memcpy(f16c_memory, halves, 32);
    std::memset(f16c_memory + 32, 0xA5, 32);
    s->regs[1 + 2] = reinterpret_cast<u64>(f16c_memory);
    // For [rdx + rcx * 2 + 8] this gives offset 16, so the operand starts at halves[8], a NaN with
    // a payload.
    s->regs[1 + 1] = 4;
}

TEST(IsaRun, F16cConversionsMatchTheHardware) {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("f16c")) {
        GTEST_SKIP() << "this CPU has no F16C to compare with";
    }
    // A stored result lies in memory, which expect_same does not compare. Loading its 16 bytes
    // into rax and rbx makes it part of the compared registers.
    const Bytes load_rdx = {0x48, 0x8B, 0x02, 0x48, 0x8B, 0x5A, 0x08}; // mov rax, [rdx]; mov rbx, [rdx + 8]
    const struct {
        const char* name;
        Bytes insn;
        Bytes after;
    } cases[] = {
        {"vcvtph2ps xmm1, xmm2", {0xC4, 0xE2, 0x79, 0x13, 0xCA}, {}},
        {"vcvtph2ps ymm14, xmm15", {0xC4, 0x42, 0x7D, 0x13, 0xF7}, {}},
        {"vcvtph2ps ymm0, [rdx]", {0xC4, 0xE2, 0x7D, 0x13, 0x02}, {}},
        {"vcvtph2ps xmm9, [rdx + rcx * 2 + 8]", {0xC4, 0x62, 0x79, 0x13, 0x4C, 0x4A, 0x08}, {}},
        {"vcvtps2ph xmm1, ymm3, 0", {0xC4, 0xE3, 0x7D, 0x1D, 0xD9, 0x00}, {}},
        {"vcvtps2ph xmm5, xmm13, 3", {0xC4, 0x63, 0x79, 0x1D, 0xED, 0x03}, {}},
        {"vcvtps2ph xmm0, ymm1, 2", {0xC4, 0xE3, 0x7D, 0x1D, 0xC8, 0x02}, {}},
        {"vcvtps2ph [rdx], ymm3, 4", {0xC4, 0xE3, 0x7D, 0x1D, 0x1A, 0x04}, load_rdx},
        // Below the stack pointer: the red zone of the interrupted code.
        {"vcvtps2ph [rsp - 16], xmm3, 1", {0xC4, 0xE3, 0x79, 0x1D, 0x5C, 0x24, 0xF0, 0x01},
         {0x48, 0x8B, 0x44, 0x24, 0xF0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe p = probe_blob(c.insn, c.after);
        const Runs runs = run_both(p, f16c_inputs, 8);
        ASSERT_EQ(runs.table.sites.size(), 1u);
        EXPECT_EQ(runs.table.sites[0].mode, isa_mode_jump);
        EXPECT_EQ(runs.result.jump, 1u);
        expect_same(runs.native, runs.rewritten);
        // The conversions change no flags, so the whole flags word has to match, not just the bits
        // that expect_same masks.
        EXPECT_EQ(runs.rewritten.regs[0], runs.native.regs[0]);
        EXPECT_EQ(runs.table.counts[0], 1u);
    }
}

// ---- start-up and the fault report -------------------------------------

struct GameFiles {
    kwtest::TempDir dir;
    std::string boot, table;
    Probe probe;
    // Writes a boot file and the table that belongs to it. The table is made from the padded
    // image, because that is what gets loaded and matched, while the search for sites stops at the
    // end of the probe. mutate_table changes the table after its digest was made.
    GameFiles(const Probe& p, const std::function<void(Bytes&)>& mutate_table = {}) : probe(p) {
        bootfmt::BootImage b;
        b.version = 2;
        b.capabilities = 0;
        b.image = p.code;
        b.image.resize(kPage, 0xCC);
        b.segments = {{0, kPage, 5}};
        const auto bytes = bootfmt::serialize(b);
        boot = dir.write("boot.bin", bytes.data(), bytes.size());
        const mkisa::CodeRange range{0, p.code.size()};
        Bytes t = mkisa::table_bytes(b.image, mkisa::find_sites(b.image, {&range, 1}));
        if (mutate_table) {
            mutate_table(t);
        }
        table = dir.write("table.bin", t.data(), t.size());
    }
};

// Loads the game as start-up does and runs the probe once.
int load_and_run(const GameFiles& g, int missing, int mode, State* state) {
    faults_install();
    boot_read_options options;
    options.rewrite_table = g.table.c_str();
    loader_read(g.boot.c_str(), options);
    // Adopting comes before binding and patching, so a refused table ends the run while the image
    // is untouched. 20 becomes the child's exit status, which the tests of the STOP lines expect.
    if (!isa_rewrite_adopt(loaded_boot(), missing, "LZCNT")) {
        return 20;
    }
    loader_bind();
    // Sits between loader_bind and loader_protect, since it writes into the image, which has to
    // happen before the final protection is set.
    isa_rewrite_run(loaded_boot(), mode, "LZCNT", kPage);
    loader_protect();
    call_probe(loaded_boot().image, state);
    return 0;
}

TEST(IsaStartup, ForcedRewriteReportsEverySite) {
    // A jump site, a relocated one (carrying the nop) and a trap (followed by
    // another site): lzcnt rax, rcx; lzcnt eax, ecx; nop; tzcnt edx, ebx; jmp +0
    Bytes code = kLzcnt64;
    code.insert(code.end(), kLzcnt32.begin(), kLzcnt32.end());
    code.insert(code.end(), {0x90, 0xF3, 0x0F, 0xBC, 0xD3, 0xEB, 0x00});
    const Probe p = probe_blob(code);
    const GameFiles g(p);
    const kwtest::Result r = run_in_child([&] {
        setenv("KW_ISA_REWRITE", "1", 1);
        State s;
        // rcx is 1, so the 64-bit lzcnt gives 63 and the 32-bit one then overwrites rax with 31.
        // rbx is 8, so tzcnt gives 3 in rdx. Printing 31 shows that the second site ran after the
        // first.
        initial_state(&s, [](State* st) { st->regs[1 + 1] = 1, st->regs[1 + 3] = 8; });
        if (load_and_run(g, 0, -1, &s) != 0) {
            return 1;
        }
        std::printf("rax %llu rdx %llu\n", static_cast<unsigned long long>(s.regs[1]),
                    static_cast<unsigned long long>(s.regs[3]));
        const isa_table* t = isa_rewrite_active();
        std::printf("modes %d %d %d\n", t->sites[0].mode, t->sites[1].mode, t->sites[2].mode);
        isa_rewrite_report(t, stdout);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    char report[160];
    // The first lzcnt is 5 bytes long, which puts the second at + 5; its 4 bytes and the nop put
    // tzcnt at + 10. All counts are 1, and sites with equal counts are listed in table order.
    std::snprintf(report, sizeof report, "ISA: most executed sites:\n  0x%zx lzcnt 1\n  0x%zx lzcnt 1\n  0x%zx tzcnt 1\n",
                  p.insn_offset, p.insn_offset + 5, p.insn_offset + 10);
    EXPECT_EQ(r.out, std::string("ISA: forced rewrite of all 3 sites (KW_ISA_REWRITE=1), 0 skipped\n"
                                 "rax 31 rdx 3\nmodes 0 1 2\n") +
                         report);
}

TEST(IsaTable, ReportListsTheTenMostExecuted) {
    isa_table t;
    for (int i = 0; i < 13; ++i) {
        isa_site s = lzcnt_site(0x10 * static_cast<u64>(i + 1));
        s.kind = i == 5 ? isa_blsr : isa_lzcnt;
        t.sites.push_back(s);
    }
    // The counter at index i belongs to offset 0x10 * (i + 1), so the 9 at index 5 is the blsr at
    // 0x60. Of 13 sites the two with count 1 and the one with 0 drop out, and the pairs with 5 and
    // 2 show that equal counts keep ascending offsets.
    t.counts = {0, 5, 7, 5, 1, 9, 2, 2, 3, 4, 6, 8, 1};
    testing::internal::CaptureStdout();
    isa_rewrite_report(&t, stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ISA: most executed sites:\n"
                                                       "  0x60 blsr 9\n  0xc0 lzcnt 8\n  0x30 lzcnt 7\n"
                                                       "  0xb0 lzcnt 6\n  0x20 lzcnt 5\n  0x40 lzcnt 5\n"
                                                       "  0xa0 lzcnt 4\n  0x90 lzcnt 3\n  0x70 lzcnt 2\n"
                                                       "  0x80 lzcnt 2\n");
}

// Start-up's own decisions on a CPU that lacks LZCNT (the feature words
// injected), then the load: the result lines of both passes.
struct StartupCase {
    const char* name;
    std::vector<std::string> env; // NAME=value
    std::string out;
};

TEST(IsaStartup, MissingSetsAndOnlinePlayLines) {
    // lzcnt eax, ecx; nop; vrcpps xmm1, xmm2; nop
    Bytes code = kLzcnt32;
    code.push_back(0x90);
    code.insert(code.end(), kVrcpps.begin(), kVrcpps.end());
    code.push_back(0x90);
    const Probe p = probe_blob(code);
    const GameFiles g(p);
    // With LZCNT missing, just that site is rewritten; online play adds the reciprocal in a second
    // pass with a line of its own. A forced rewrite takes both sites in one pass, so no separate
    // reciprocal line follows, even online.
    const StartupCase cases[] = {
        {"missing LZCNT", {}, "CPU: missing LZCNT\n"
                              "ISA: CPU lacks LZCNT: 1 sites rewritten (0 jmp, 1 relocated, 0 int3), 0 skipped\n"},
        {"online", {"KW_ONLINE=1"}, "CPU: missing LZCNT\n"
                                    "ISA: CPU lacks LZCNT: 1 sites rewritten (0 jmp, 1 relocated, 0 int3), 0 skipped\n"
                                    "ISA: exact reciprocals for online play: 1 sites rewritten (0 jmp, 1 relocated), 0 "
                                    "left as they are\n"},
        {"forced and online", {"KW_ONLINE=1", "KW_ISA_REWRITE=1"},
         "CPU: missing LZCNT\nISA: forced rewrite of all 2 sites (KW_ISA_REWRITE=1), 0 skipped\n"},
    };
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.name);
        const kwtest::Result r = run_in_child([&] {
            // These variables could be set in the environment the tests are started from and
            // change the lines, so they are removed before the case's own are added.
            unsetenv("KW_ISA_REWRITE");
            unsetenv("KW_ONLINE");
            unsetenv("KW_VANTNET_SERVER");
            unsetenv("KW_CPU_CHECK");
            for (const std::string& e : c.env) {
                // putenv keeps the pointer instead of copying the string. The strings belong to
                // cases, which outlives the calls in the child.
                putenv(const_cast<char*>(e.c_str()));
            }
            u32 words[3] = {};
            const cpu_words real = cpu_feature_words();
            std::memcpy(words, real.data(), sizeof words);
            // The other bits stay as the CPU reports them, so the expected lines hold on a machine
            // that has the rest of the required sets. The override has to come before
            // cpu_supported, which reads these words.
            words[2] &= ~(1u << 5); // no LZCNT
            cpu_override_feature_words(words);
            char missing[128];
            if (!cpu_supported(missing)) {
                return 2;
            }
            std::printf("CPU: missing %s\n", missing);
            int mode = 0;
            if (!choose_rewrite_mode(cpu_missing_sets, missing, true, &mode)) {
                return 3;
            }
            State s;
            initial_state(&s, [](State* st) { st->regs[1 + 1] = 1; });
            faults_install();
            boot_read_options options;
            options.rewrite_table = g.table.c_str();
            loader_read(g.boot.c_str(), options);
            if (!isa_rewrite_adopt(loaded_boot(), cpu_missing_sets, missing)) {
                return 20;
            }
            loader_bind();
            const int exact = isa_rewrite_run(loaded_boot(), mode, missing, kPage);
            loader_protect();
            call_probe(loaded_boot().image, &s);
            // Written to stderr, because stdout is compared as a whole with the expected result
            // lines.
            std::fprintf(stderr, "rax %llu exact %d", static_cast<unsigned long long>(s.regs[1]), exact);
            return 0;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // rcx is 1, so the relocated lzcnt gives 31. The value returned by isa_rewrite_run is 1 in
        // all three cases, also in the first, where the lines report no reciprocal pass.
        EXPECT_EQ(r.err, "rax 31 exact 1");
    }
}

TEST(IsaStartup, TableThatDoesNotMatchLeavesTheImage) {
    const Probe p = probe_blob(kLzcnt64);
    // Byte 16 lies in the header between the image size and the site count, so the table still
    // loads and is refused when it is matched against the image.
    const GameFiles g(p, [](Bytes& t) { t[16] ^= 1; });
    const kwtest::Result r = run_in_child([&] {
        State s;
        initial_state(&s, [](State*) {});
        if (load_and_run(g, 0, -1, &s) != 0) {
            return 1;
        }
        std::printf("site byte %02x\n", loaded_boot().image[p.insn_offset]);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ISA: the rewrite table does not match the image; nothing rewritten\nsite byte f3\n");

    // With a set missing, no matching table is a STOP.
    const kwtest::Result stop = run_in_child([&] {
        State s;
        initial_state(&s, [](State*) {});
        // The first 4 says that the LZCNT set is missing. The code cannot run without the rewrite
        // then, so the same mismatch that was a mere notice above ends the start-up.
        return load_and_run(g, 4, 4, &s);
    });
    EXPECT_EQ(stop.status, 20);
    EXPECT_EQ(stop.out, "STOP: this CPU lacks LZCNT and no rewrite table matches the image\n");
}

TEST(IsaStartup, EncodingThatCannotBeEmulatedStops) {
    const Probe p = probe_blob(kLzcnt64);
    // The header takes 64 bytes, and the mode is byte 11 of a record, so this changes the first
    // record. A mode of none is valid in a file, which lets the table load and match; start-up
    // stops because the site belongs to a missing set.
    const GameFiles g(p, [](Bytes& t) { t[64 + 11] = isa_mode_none; });
    const kwtest::Result r = run_in_child([&] {
        State s;
        initial_state(&s, [](State*) {});
        return load_and_run(g, 4, 4, &s);
    });
    EXPECT_EQ(r.status, 20);
    EXPECT_EQ(r.out, "STOP: this CPU lacks LZCNT and 1 sites use encodings the rewrite cannot emulate\n");
}

TEST(IsaStartup, FaultInAStubNamesTheSite) {
    // lzcnt eax, ecx; mov rax, [rdx]: the carried load faults inside the stub.
    const Probe p = probe_blob(kLzcnt32, {0x48, 0x8B, 0x02});
    const GameFiles g(p);
    const kwtest::Result r = run_in_child([&] {
        setenv("KW_ISA_REWRITE", "1", 1);
        State s;
        initial_state(&s, [](State* st) { st->regs[1 + 2] = 0; });
        return load_and_run(g, 0, -1, &s);
    });
    // 128 + 11, the status of a process ended by SIGSEGV.
    EXPECT_EQ(r.status, 139);
    char site[64];
    std::snprintf(site, sizeof site, " While emulating site 0x%zx (lzcnt)\n", p.insn_offset);
    EXPECT_NE(r.err.find(site), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Guest fault (signal 11) at guest offset 0x"), std::string::npos) << r.err;
    char report[64];
    // The count is 1 although the stub never finished: the lzcnt had been emulated before the
    // carried load faulted.
    std::snprintf(report, sizeof report, "ISA: most executed sites:\n  0x%zx lzcnt 1\n", p.insn_offset);
    EXPECT_NE(r.err.find(report), std::string::npos) << r.err;
}

TEST(IsaStartup, FaultOnTheGamesPointerInTheEmulatorIsTheGames) {
    // movbe rax, [rdx] (a jump site) and movbe eax, [rdx] before a short
    // branch (a trap site), with rdx pointing nowhere.
    const struct {
        const char* name;
        Bytes code;
    } cases[] = {
        {"jump", {0x48, 0x0F, 0x38, 0xF0, 0x02}},
        {"trap", {0x0F, 0x38, 0xF0, 0x02, 0xEB, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Probe p = probe_blob(c.code);
        const GameFiles g(p);
        const kwtest::Result r = run_in_child([&] {
            setenv("KW_ISA_REWRITE", "1", 1);
            State s;
            // rdx is the operand's address, so 0x10 has to appear in the report as the faulting
            // address.
            initial_state(&s, [](State* st) { st->regs[1 + 2] = 0x10; });
            return load_and_run(g, 0, -1, &s);
        });
        EXPECT_EQ(r.status, 139);
        char line[128];
        // The offset reported is the site's own, as if the original instruction had faulted,
        // although the access was made by the emulator. Both ways into the emulator, jump and
        // int3, have to give the same line.
        std::snprintf(line, sizeof line,
                      "Guest fault (signal 11) at guest offset 0x%zx, address 0x10 While emulating site 0x%zx (movbe)\n",
                      p.insn_offset, p.insn_offset);
        // rfind with position 0 matches at the start of the text alone, so the line has to come
        // first in stderr; what follows is left open.
        EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
    }
}

} // namespace rewrite
} // namespace
