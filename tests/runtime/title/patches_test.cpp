// The patch file, the signature search and the aspect-ratio patch, on the
// synthetic image of patch_test_image.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "aspect_patch.h"
#include "patch_file.h"
#include "patch_test_image.h"
#include "signature_search.h"

namespace {

using namespace patch_image;
using kwtest::run_in_child;
using kwtest::shapes::kLayoutAspectField;
using kwtest::shapes::kLayoutObjectBytes;

// ---- patch file ----

struct Entry {
    std::uint64_t offset;
    std::vector<std::uint8_t> bytes;
    // A nonzero value goes into the file as the stated length whatever bytes holds, so {kPointee,
    // {1, 2, 3, 4}, 8} claims eight bytes and carries four. A stated length of zero is only
    // possible with empty bytes.
    std::uint64_t length = 0; // 0: bytes.size()
};

// Appends v least significant byte first, whatever the host's byte order: 0x800000000 becomes 00
// 00 00 00 08 00 00 00.
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// Payload for an entry that overwrites a whole eight-byte pointer slot.
std::vector<std::uint8_t> u64_bytes(std::uint64_t v) {
    std::vector<std::uint8_t> out;
    put64(out, v);
    return out;
}

// Pointers in a patch file are written as if the image were loaded at this address. The runtime
// turns them into addresses in the real image, so kAssumedBase + kPointee, 0x800004310, must end
// up as image + kPointee.
constexpr std::uint64_t kAssumedBase = 0x800000000;

// Builds the file in memory: a 24-byte header (magic, assumed base, entry count), then for each
// entry its image offset, its length and the raw bytes, with no padding. One entry of 8 bytes
// gives 24 + 16 + 8 = 48 bytes. Nothing is checked here, so tests can build malformed files too.
std::vector<std::uint8_t> patch_file(const std::vector<Entry>& entries, std::uint64_t base = kAssumedBase) {
    std::vector<std::uint8_t> out = {'Q', '7', 'P', 'A', 'T', 'C', 'H', '2'};
    put64(out, base);
    put64(out, entries.size());
    for (const Entry& e : entries) {
        put64(out, e.offset);
        put64(out, e.length ? e.length : e.bytes.size());
        out.insert(out.end(), e.bytes.begin(), e.bytes.end());
    }
    return out;
}

// The file name is fixed, so a test that needs several patch files in one directory must finish
// with each before it writes the next.
std::string write_patch(const kwtest::TempDir& dir, const std::vector<std::uint8_t>& bytes) {
    return dir.write("patches.bin", bytes.data(), bytes.size());
}

TEST(PatchFile, RebasedPointerAndWriteReachTheGame) {
    BootFile boot;
    const std::string one = write_patch(boot.dir, patch_file({{kSlot, u64_bytes(kAssumedBase + kPointee)}}));
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        // The order matters. Binding fills the slot with the address of kSlotTarget, so the patch
        // has to come after it to win, and it has to come before protect(), while the whole image
        // is still writable.
        runtime_apply_patches(one.c_str(), loaded_boot());
        protect();
        std::uint64_t slot;
        std::memcpy(&slot, image + kSlot, 8);
        // Checks the slot twice: its raw value against the real address, then through the image's
        // own code, which loads the slot and reads the word it points at.
        std::printf("slot %s; read %x\n", slot == reinterpret_cast<std::uint64_t>(image + kPointee) ? "rebased" : "wrong",
                    at<std::uint32_t()>(image, kReadThrough)());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Patches: 1 writes, 8 bytes applied, 1 pointers rebased\nslot rebased; read 600df00d\n");
}

TEST(PatchFile, WritesIntoExecutableCodeBeforeProtection) {
    BootFile boot;
    // The camera function's immediate becomes 2.0f.
    const std::string path = write_patch(
        boot.dir, patch_file({{kSlot, u64_bytes(kAssumedBase + kPointee)}, {kCameraAspect + 1, {0, 0, 0, 0x40}}}));
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        runtime_apply_patches(path.c_str(), loaded_boot());
        protect();
        std::printf("%.1f %x\n", static_cast<double>(at<float()>(image, kCameraAspect)()),
                    at<std::uint32_t()>(image, kReadThrough)());
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    // The 12 bytes are the 8 of the pointer and the 4 of the float. Only the write that covers a
    // relocation slot counts as a rebased pointer; the one into code is copied as it is.
    EXPECT_EQ(r.out, "Patches: 2 writes, 12 bytes applied, 1 pointers rebased\n2.0 600df00d\n");
}

TEST(PatchFile, EntriesAndRefusals) {
    const std::vector<std::uint8_t> big(4096, 0xAB);
    std::vector<std::uint8_t> trailing = patch_file({{kPointee, {1, 2, 3, 4}}});
    trailing.push_back(0);
    // States 8 bytes but the file ends after 4.
    std::vector<std::uint8_t> short_entry = patch_file({{kPointee, {1, 2, 3, 4}, 8}});
    std::vector<std::uint8_t> short_header = patch_file({});
    // Cuts the 24-byte header in the middle of the entry count.
    short_header.resize(20);
    std::vector<std::uint8_t> bad_magic = patch_file({});
    bad_magic[7] = '1';
    std::vector<std::uint8_t> cut_entry_header = patch_file({{kPointee, {1}}});
    // Keeps the full header, then the entry's offset and half of its length field.
    cut_entry_header.resize(24 + 12);
    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        std::string expected; // the status line or the error
    };
    // The cases sit on the edges of the rules. A length must be 1 to 4096. An entry must lie
    // within one segment: kCodeBytes - 2 with 4 bytes stays inside the image but crosses from code
    // into data. A relocation slot may only be replaced whole, so touching its upper half or its
    // last byte is refused. A pointer must land inside the image, and kAssumedBase + kImageBytes
    // is the first address past it.
    const Case cases[] = {
        {"4096 bytes", patch_file({{kSave, big}}), "Patches: 1 writes, 4096 bytes applied, 0 pointers rebased"},
        {"no entries", patch_file({}), "Patches: 0 writes, 0 bytes applied, 0 pointers rebased"},
        {"4097 bytes", patch_file({{kSave, std::vector<std::uint8_t>(4097, 1)}}), "ERROR: bad patch entry"},
        {"0 bytes", patch_file({{kSave, {}, 0}}), "ERROR: bad patch entry"},
        {"past a segment's end", patch_file({{kCodeBytes - 2, {1, 2, 3, 4}}}), "ERROR: bad patch entry"},
        {"outside every segment", patch_file({{kImageBytes, {1}}}), "ERROR: bad patch entry"},
        {"bytes cut short", short_entry, "ERROR: bad patch entry"},
        {"entry header cut short", cut_entry_header, "ERROR: truncated boot file"},
        {"header cut short", short_header, "ERROR: truncated boot file"},
        {"other magic", bad_magic, "ERROR: invalid patch file"},
        {"trailing byte", trailing, "ERROR: trailing data in patch file"},
        {"half a slot", patch_file({{kSlot + 4, {1, 2, 3, 4, 5, 6, 7, 8}}}), "ERROR: patch overlaps a relocation"},
        {"an import slot", patch_file({{kImportSlot + 7, {1}}}), "ERROR: patch overlaps a relocation"},
        {"pointer below the base", patch_file({{kSlot, u64_bytes(kAssumedBase - 8)}}),
         "ERROR: patch writes a pointer outside the image"},
        {"pointer past the image", patch_file({{kSlot, u64_bytes(kAssumedBase + kImageBytes)}}),
         "ERROR: patch writes a pointer outside the image"},
    };
    BootFile boot;
    for (const Case& c : cases) {
        const std::string path = write_patch(boot.dir, c.file);
        // Each case gets its own child, because a refusal ends the process with status 1 and an
        // accepted patch would change the image for the next case.
        const kwtest::Result r = run_in_child([&] {
            load(boot);
            runtime_apply_patches(path.c_str(), loaded_boot());
            return 0;
        });
        // The expected text also selects the checks: an ERROR prefix means status 1 and a match on
        // stderr, anything else status 0 and a match on stdout.
        const bool error = c.expected.rfind("ERROR", 0) == 0;
        EXPECT_EQ(r.status, error ? 1 : 0) << c.name;
        EXPECT_EQ(error ? r.err : r.out, c.expected + "\n") << c.name;
    }
    const kwtest::Result missing = run_in_child([&] {
        load(boot);
        // A file that cannot be opened is reported with the same message as a wrong magic.
        runtime_apply_patches(boot.dir.file("absent.bin").c_str(), loaded_boot());
        return 0;
    });
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "ERROR: invalid patch file\n");
}

TEST(PatchFile, AppliedEntriesStayWhenALaterOneFails) {
    BootFile boot;
    const std::string path =
        write_patch(boot.dir, patch_file({{kPointee, {0x78, 0x56, 0x34, 0x12}}, {kSave, {}, 0}}));
    const kwtest::Result r = run_in_child([&] {
        std::uint8_t* image = load(boot);
        patch_counts counts;
        // Called directly instead of through runtime_apply_patches, because this function returns
        // the error text and lets the process go on, so the image can be inspected after the
        // failure. The second entry has length 0 and is refused; the first is not rolled back, and
        // counts holds the one write done before the error.
        const char* error = patch_file_apply(path.c_str(), loaded_boot(), &counts);
        std::uint32_t word;
        std::memcpy(&word, image + kPointee, 4);
        std::printf("%s %lu %x\n", error ? error : "-", static_cast<unsigned long>(counts.writes), word);
        return 0;
    });
    EXPECT_EQ(r.out, "bad patch entry 1 12345678\n");
}

// The program itself: the patch file is applied before the game runs, and the
// cheat and mode targets are found (without the GPU library).
TEST(PatchFile, ProgramAppliesItBeforeTheGameRuns) {
    // Lies in the 0xCC filler behind the shapes, so the entry code overwrites none of the patterns
    // the program searches for.
    constexpr std::size_t kEntry = kSpare + 0x100;
    bootfmt::BootImage b = image();
    b.entry = kEntry;
    // exit_group(*(u8*)*slot): mov rax,[rip+slot]; movzx edi, byte [rax]; mov eax, 231; syscall
    shapes::put_rip(b.image, kEntry,
                    {{0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x0F, 0xB6, 0x38, 0xB8, 0xE7, 0x00, 0x00, 0x00, 0x0F, 0x05}, 3}, kSlot);
    BootFile boot(b);
    const std::string path = write_patch(boot.dir, patch_file({{kSlot, u64_bytes(kAssumedBase + kPointee)}}));
    const kwtest::Result unpatched = kwtest::run({kwtest::runtime_path(), boot.path, "--cpu-only"});
    // Unpatched, the slot points at 0x11111111, and the entry code exits with its lowest byte,
    // 0x11. Patched, it reads 0x600DF00D and exits with 0x0D. The two statuses differ, so the exit
    // code alone shows which pointer the game saw.
    EXPECT_EQ(unpatched.status, kSlotTargetWord & 0xFF) << unpatched.err;
    const kwtest::Result r = kwtest::run({kwtest::runtime_path(), boot.path, "--cpu-only", "--patches", path});
    EXPECT_EQ(r.status, kPointeeWord & 0xFF) << r.err;
    const auto lines = kwtest::lines_of(r.out);
    const std::vector<std::string> expected = {
        "Patches: 1 writes, 8 bytes applied, 1 pointers rebased",
        "Cheats: player table at image offset 0x4000",
        "Cheats: save data at image offset 0x5000",
        "[state] the main menu's mode at image offset 0x4100",
    };
    // Each search starts at the line found before, so the expected lines must appear in this
    // order, with other output allowed between them. Once one is missing, the later ones fail as
    // well.
    auto from = lines.begin();
    for (const std::string& line : expected) {
        from = std::find(from, lines.end(), line);
        EXPECT_NE(from, lines.end()) << line << "\n" << r.out;
    }
    const kwtest::Result bad =
        kwtest::run({kwtest::runtime_path(), boot.path, "--cpu-only", "--patches", boot.dir.file("absent")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("ERROR: invalid patch file\n"), std::string::npos) << bad.err;
}

// ---- signature search ----

TEST(SignatureSearch, Matches) {
    const std::vector<std::uint8_t> data = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x22, 0x33, 0x99, 0x55, 0xab, 0x00};
    struct Case {
        const char* text;
        std::uint64_t result_offset;
        std::int64_t expected;
    };
    // The result is the position of the single match plus result_offset: "11 22 33" matches at 1,
    // so offset 2 gives 3. No match, several matches and a malformed signature all give -1. The
    // offset must fall inside the signature, which is why 2 is refused for the two bytes of "11
    // 22".
    const Case cases[] = {
        {"11 22 33", 0, 1},
        {"11 22 33", 2, 3},
        {"  44   55 ", 1, 5},
        {"22 33 ?? 55", 0, -1},      // at 2 and at 6: ambiguous
        {"22 33 44 ?? ?? 33", 0, 2}, // wildcards inside
        {"?? 33 99", 0, 6},          // wildcard first
        {"55 ab 00", 0, 9},          // ends at the data's end
        {"ab 00 01", 0, -1},         // would run past the end
        {"?? ??", 0, -1},            // wildcards only
        {"AB", 0, -1},               // upper case
        {"a", 0, -1},                // odd character at the end
        {"11 2", 0, -1},
        {"11 zz", 0, -1},
        {"", 0, -1},
        {"11 22", 2, -1}, // result offset beyond the signature
        {"77", 0, -1},    // not there
    };
    for (const Case& c : cases) {
        const kw_signature sig{c.text, c.result_offset};
        EXPECT_EQ(kw_signature_find(data.data(), data.size(), &sig), c.expected) << c.text;
    }
}

TEST(SignatureSearch, AtMost64Bytes) {
    std::vector<std::uint8_t> data(100, 0x5a);
    data[99] = 0x01;
    std::string text;
    for (int i = 0; i < 63; ++i) {
        text += "5a ";
    }
    const std::string exactly64 = text + "01";
    const kw_signature sig64{exactly64.c_str(), 0};
    // The signature's last byte can only match at index 99, so its 64 bytes start at 99 - 63 = 36.
    EXPECT_EQ(kw_signature_find(data.data(), data.size(), &sig64), 36);
    // One more 5a makes 65 bytes. They do occur in the data, at 35, so the -1 below comes from the
    // length limit and not from a failed search.
    const std::string longer = "5a " + text + "01";
    const kw_signature sig65{longer.c_str(), 0};
    EXPECT_EQ(kw_signature_find(data.data(), data.size(), &sig65), -1);
}

TEST(SignatureSearch, LongestFixedRunAnchorsTheSearch) {
    // The two-byte run "cc dd" is the anchor; the lone "aa" sits 3 before it.
    const std::vector<std::uint8_t> data = {0xaa, 0x00, 0x00, 0xcc, 0xdd, 0xab, 0x11, 0x22, 0xcc, 0xdd, 0xcc, 0xdd};
    const kw_signature sig{"aa ?? ?? cc dd", 3};
    // "cc dd" occurs at 3, 8 and 10, but three bytes before them stand aa, ab and 22. Only the
    // first is a match: it starts at 0, and the result offset 3 is added.
    EXPECT_EQ(kw_signature_find(data.data(), data.size(), &sig), 3);
}

// ---- aspect ratio ----

TEST(Aspect, Parse) {
    struct Case {
        const char* text;
        float expected;
    };
    // Zero is the answer for anything refused. The separator is ':' or 'x', both numbers must be
    // nonzero, and nothing may stand around or after them. The last case has a number too large
    // for 32 bits.
    const Case cases[] = {
        {"21:9", 21.0f / 9}, {"2560x1080", 2560.0f / 1080}, {"16:9", 16.0f / 9}, {"21/9", 0},  {"21:", 0},
        {":9", 0},           {"0:9", 0},                    {"21:0", 0},        {"21:9x", 0}, {"", 0},
        {"21 :9", 0},        {"99999999999:1", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtime_aspect_parse(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(runtime_aspect_parse(nullptr), 0);
}

TEST(Aspect, CameraConstantsOnlyInImmediateMoves) {
    // 16.0f / 9 as a little-endian float, 0x3FE38E39.
    const std::uint8_t k[4] = {0x39, 0x8E, 0xE3, 0x3F};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> before;
        bool replaced;
    };
    // The constant is replaced only as the immediate of a move to a register (B8 to BF) or of C7
    // with a displacement and a plain base register. In the byte after C7, 0x47 has mod 01, reg 0
    // and base 7; 0x07 has mod 00, 0x44 asks for a SIB byte and 0x4F has reg 1, so these three are
    // left alone.
    const Case cases[] = {
        {"mov eax", {0xB8}, true},
        {"mov edi", {0xBF}, true},
        {"mov [rdi+8]", {0xC7, 0x47, 0x08}, true},
        {"mov [rbx+0x100]", {0xC7, 0x83, 0x00, 0x01, 0x00, 0x00}, true},
        {"mov [rdi] (mod 00)", {0xC7, 0x07}, false},
        {"mov [rsp+8] (SIB)", {0xC7, 0x44, 0x24, 0x08}, false},
        {"reg field not 0", {0xC7, 0x4F, 0x08}, false},
        {"data", {0x00, 0x00}, false},
        {"push imm32", {0x68}, false},
    };
    for (const Case& c : cases) {
        // Sixteen bytes of padding put the constant well past byte 8, where the scan begins, so
        // only the bytes in front of it decide the result.
        std::vector<std::uint8_t> code(16, 0x90);
        code.insert(code.end(), c.before.begin(), c.before.end());
        code.insert(code.end(), k, k + 4);
        code.insert(code.end(), 4, 0x90);
        const float aspect = 2.5f;
        EXPECT_EQ(runtime_aspect_set_cameras(code.data(), code.size(), aspect), c.replaced ? 1u : 0u) << c.name;
        float now;
        std::memcpy(&now, code.data() + 16 + c.before.size(), 4);
        EXPECT_EQ(now, c.replaced ? aspect : 16.0f / 9) << c.name;
    }
    // Before byte 8 nothing is looked at.
    std::vector<std::uint8_t> early = {0x90, 0x90, 0xB8, 0x39, 0x8E, 0xE3, 0x3F, 0x90, 0x90, 0x90, 0x90, 0x90};
    // The constant at index 3 follows a B8 and would count as a move to eax further on.
    EXPECT_EQ(runtime_aspect_set_cameras(early.data(), early.size(), 2.5f), 0u);
}

struct AspectRun {
    std::string out;
    float camera = 0;
    // What the layout function returns for an object whose aspect field holds 16:9; layout_other
    // is the same call with 1.25 in the field. All three floats stay 0 if the child printed no
    // result line, and no test expects 0.
    float layout_16x9 = 0;
    float layout_other = 0;
};

// Start-up's aspect step with the environment given, then the game's
// camera and layout functions.
AspectRun run_aspect(const std::vector<std::string>& env, const bootfmt::BootImage& b = image()) {
    BootFile boot(b);
    const kwtest::Result r = run_in_child([&] {
        // Settings inherited from the shell that runs the tests must not reach the aspect step.
        // This happens in the child, so the test process keeps its own environment.
        unsetenv("KW_ASPECT");
        unsetenv("KW_SCENE_SIZE");
        for (const std::string& e : env) {
            // putenv stores the pointer and does not copy the string. That works here because env
            // outlives the child's work.
            putenv(const_cast<char*>(e.c_str()));
        }
        std::uint8_t* image = load(boot);
        // Rewrites code in the image, so it has to run before protect(). The search is limited to
        // the code pages.
        runtime_aspect_install(image, kCodeBytes, loaded_block().aspect_page, kPatchPageBytes);
        protect();
        alignas(16) std::uint8_t layout[kLayoutObjectBytes] = {};
        const float wide = 16.0f / 9;
        const float other = 1.25f;
        std::memcpy(layout + kLayoutAspectField, &wide, 4);
        const float f1 = at<float(const void*)>(image, kLayoutAspect)(layout);
        std::memcpy(layout + kLayoutAspectField, &other, 4);
        const float f2 = at<float(const void*)>(image, kLayoutAspect)(layout);
        // The '=' separates the result from what start-up printed before it. %a prints the floats
        // in hexadecimal without rounding, so the tests can compare them for exact equality after
        // sscanf.
        std::printf("=%a %a %a\n", static_cast<double>(at<float()>(image, kCameraAspect)()), static_cast<double>(f1),
                    static_cast<double>(f2));
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    AspectRun out;
    const std::size_t mark = r.out.rfind('=');
    if (mark == std::string::npos) {
        return out;
    }
    out.out = r.out.substr(0, mark);
    double a = 0, c = 0, d = 0;
    std::sscanf(r.out.c_str() + mark + 1, "%la %la %la", &a, &c, &d);
    out.camera = static_cast<float>(a);
    out.layout_16x9 = static_cast<float>(c);
    out.layout_other = static_cast<float>(d);
    return out;
}

TEST(Aspect, WiderAspectReachesCamerasAndLayouts) {
    const AspectRun r = run_aspect({"KW_ASPECT=21:9"});
    EXPECT_EQ(r.out, "Aspect: 2.333 (wider than 16:9): 1 camera aspects set, layout cameras widened\n");
    EXPECT_EQ(r.camera, 21.0f / 9);
    EXPECT_EQ(r.layout_16x9, 21.0f / 9);
    EXPECT_EQ(r.layout_other, 1.25f); // an aspect the game chose itself stays
}

TEST(Aspect, SceneSizeOverridesAspect) {
    const AspectRun r = run_aspect({"KW_ASPECT=32:9", "KW_SCENE_SIZE=2560x1080"});
    // 2560 / 1080 is 2.370, while 32:9 would have given 3.556, so the scene size has won. An empty
    // KW_SCENE_SIZE counts as not set, and KW_ASPECT applies again.
    EXPECT_EQ(r.out, "Aspect: 2.370 (wider than 16:9): 1 camera aspects set, layout cameras widened\n");
    EXPECT_EQ(r.camera, 2560.0f / 1080);
    const AspectRun empty = run_aspect({"KW_ASPECT=21:9", "KW_SCENE_SIZE="});
    EXPECT_EQ(empty.camera, 21.0f / 9);
}

TEST(Aspect, NotWiderOrMalformedPatchesNothing) {
    // Two settings equal 16:9, one is malformed and one is narrower; X=1 stands for no setting at
    // all. In each case nothing is printed and both functions keep 16:9.
    for (const char* env : {"KW_ASPECT=16:9", "KW_ASPECT=1920x1080", "KW_ASPECT=21/9", "KW_ASPECT=4:3", "X=1"}) {
        const AspectRun r = run_aspect({env});
        EXPECT_EQ(r.out, "") << env;
        EXPECT_EQ(r.camera, 16.0f / 9) << env;
        EXPECT_EQ(r.layout_16x9, 16.0f / 9) << env;
    }
}

TEST(Aspect, AmbiguousLayoutSignatureIsNotHooked) {
    bootfmt::BootImage b = image();
    // A second copy of the layout shape makes its signature ambiguous, so the hook is not placed.
    // The camera constants are found without that signature and are still set.
    kwtest::shapes::put(b.image, kSpare, kwtest::shapes::layout_aspect());
    const AspectRun r = run_aspect({"KW_ASPECT=21:9"}, b);
    EXPECT_EQ(r.out, "Aspect: 2.333 (wider than 16:9): 1 camera aspects set, layout cameras not found in this game "
                     "build\n");
    EXPECT_EQ(r.camera, 21.0f / 9);
    EXPECT_EQ(r.layout_16x9, 16.0f / 9);
}

TEST(Aspect, HookNeedsRoomInThePage) {
    std::vector<std::uint8_t> code = kwtest::shapes::layout_aspect();
    std::vector<std::uint8_t> page(63);
    // A page of 63 bytes is too small for the hook. The call must notice this before it touches
    // the code, since a jump into a page without the hook's code would crash the game; the
    // comparison below checks that no byte has changed.
    EXPECT_EQ(runtime_aspect_hook_layouts(code.data(), code.size(), page.data(), page.size(), 2.5f), 0);
    EXPECT_EQ(code, kwtest::shapes::layout_aspect());
}

} // namespace
