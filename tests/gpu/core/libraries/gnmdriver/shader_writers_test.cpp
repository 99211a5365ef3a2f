/*
 * Checks the functions that write shader-stage packets into a caller's command buffer, dword by
 * dword. Buffers start filled with a known old value, so a test can see both what a writer wrote
 * and what it left alone. Most tests are tables of writers run through one helper that returns the
 * result, the buffer and the log together. They cover refusals, exact packets, modifiers of the
 * resource word, the built-in shaders and the primitive-group control. An InstalledDriver is set
 * up before the writers run, and for the primitive-group control it also selects Neo mode.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/shader_writers.h"
#include "gnm_support.h"

namespace {
namespace shader_writers {

using namespace Libraries::GnmDriver;
using GnmTest::InstalledDriver;

constexpr u32 kOld = 0xDEADBEEF; // what the buffer held before

// A register block: w0 the program address >> 8, w1 0, then w2..w11.
std::vector<u32> Block(u32 w1 = 0) {
    // The words differ from one another so that a value taken from the wrong place shows up in the
    // packets. w2 is all ones, which makes the bits a modifier clears visible. A nonzero w1 stands
    // for an address that the writers refuse.
    return {0x12345, w1, 0xFFFFFFFF, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};
}

using Writer = std::function<s32(u32*, u32, const u32*)>;

// A refusal is judged by all three together: -1, an unchanged buffer and the expected message or
// silence.
struct Written {
    s32 result;
    std::vector<u32> buffer;
    std::string log;
};

// Calls the writer on a buffer of `length` old dwords with stderr captured.
Written Write(const Writer& writer, u32 size, const u32* block, u32 length = 48) {
    // The writer is told `size` but the buffer holds `length` dwords, so a write past the told
    // size lands on old values and is seen. The length must stay at or above the largest size
    // passed; here that is 40 + 4 = 44 against 48.
    Written w{0, std::vector<u32>(length, kOld), {}};
    testing::internal::CaptureStderr();
    w.result = writer(w.buffer.data(), size, block);
    w.log = testing::internal::GetCapturedStderr();
    return w;
}

// n must not exceed the buffer's size, or the end iterator would lie outside it.
std::vector<u32> Head(const std::vector<u32>& buffer, std::size_t n) {
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(GnmShaderWriters, ChecksRefuseWithoutWriting) {
    InstalledDriver d;
    const std::string null_block = "Null pointer passed as argument";
    const std::string bad_address = "Invalid shader address";
    const struct {
        const char* what;
        // Writers with a fourth argument are wrapped in lambdas that fix it, so that the rows
        // share one signature.
        Writer writer;
        // The smallest size accepted, which is also the length of the slot the writer fills: the
        // test passes one less to be refused and four more to show that the slot does not grow.
        u32 min_size;
        std::string null_message; // empty: a null block is the stage's unbinding
        std::string address_message;
    } cases[] = {
        {"Es", [](u32* b, u32 s, const u32* r) { return sceGnmSetEsShader(b, s, r, 0); }, 20, null_block, bad_address},
        {"Ls", [](u32* b, u32 s, const u32* r) { return sceGnmSetLsShader(b, s, r, 0); }, 23, null_block, bad_address},
        {"Gs", sceGnmSetGsShader, 29, null_block, bad_address},
        {"UpdateGs", sceGnmUpdateGsShader, 29, null_block, bad_address},
        {"Hs", [](u32* b, u32 s, const u32* r) { return sceGnmSetHsShader(b, s, r, 7); }, 30, null_block, bad_address},
        {"UpdateHs", [](u32* b, u32 s, const u32* r) { return sceGnmUpdateHsShader(b, s, r, 7); }, 30, null_block,
         bad_address},
        {"Vs", [](u32* b, u32 s, const u32* r) { return sceGnmSetVsShader(b, s, r, 0); }, 29, null_block, bad_address},
        {"UpdateVs", [](u32* b, u32 s, const u32* r) { return sceGnmUpdateVsShader(b, s, r, 0); }, 29, null_block,
         bad_address},
        {"Ps", sceGnmSetPsShader, 40, "", bad_address + "."},
        {"Ps350", sceGnmSetPsShader350, 40, "", bad_address + "."},
        {"UpdatePs", sceGnmUpdatePsShader, 40, "", bad_address + "."},
        {"UpdatePs350", sceGnmUpdatePsShader350, 40, "", bad_address + "."},
        {"Cs", sceGnmSetCsShader, 25, "Null pointer in shader registers.", bad_address + "."},
        {"CsWithModifier", [](u32* b, u32 s, const u32* r) { return sceGnmSetCsShaderWithModifier(b, s, r, 0); }, 25,
         "Null pointer in shader registers.", bad_address + "."},
    };
    const std::vector<u32> block = Block(), far_block = Block(1);
    const std::vector<u32> untouched(48, kOld);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Written short_buffer = Write(c.writer, c.min_size - 1, block.data());
        EXPECT_EQ(short_buffer.result, -1);
        EXPECT_EQ(short_buffer.buffer, untouched);
        EXPECT_EQ(short_buffer.log, "") << "a short buffer is refused silently";
        // Called directly, since the helper always hands over a buffer of its own.
        EXPECT_EQ(c.writer(nullptr, c.min_size, block.data()), -1);

        // The size is sufficient here, so only the address can cause the refusal.
        Written far = Write(c.writer, c.min_size, far_block.data());
        EXPECT_EQ(far.result, -1);
        EXPECT_EQ(far.buffer, untouched);
        // The newline in the search pins the end of the message, so the full stop that some rows
        // add to the address text is checked too.
        EXPECT_NE(far.log.find(": " + c.address_message + "\n"), std::string::npos) << far.log;

        // The pixel-shader rows have no message and are skipped here; their null blocks are
        // covered by the packet table in the next test.
        if (!c.null_message.empty()) {
            Written null = Write(c.writer, c.min_size, nullptr);
            EXPECT_EQ(null.result, -1);
            EXPECT_EQ(null.buffer, untouched);
            EXPECT_NE(null.log.find(": " + c.null_message + "\n"), std::string::npos) << null.log;
        }

        // The slot is the minimum size: the NOP that ends it writes its
        // header and first body dword, and nothing past the slot changes.
        Written ok = Write(c.writer, c.min_size + 4, block.data());
        ASSERT_EQ(ok.result, 0) << ok.log;
        // For "Es" with a slot of 20, the header is at dword 8 and the first body dword at 9. The
        // count field 0x00A means 11 body dwords, so the NOP spans 12 dwords, 8 to 19, and ends
        // exactly at the slot's end.
        EXPECT_EQ(ok.buffer[c.min_size - 12], 0xC00A1000u);
        EXPECT_EQ(ok.buffer[c.min_size - 11], 0u);
        // Starts inside the NOP: its other ten body dwords must keep their old content too, as
        // must the four dwords beyond the slot.
        for (u32 i = c.min_size - 10; i < ok.buffer.size(); ++i) {
            EXPECT_EQ(ok.buffer[i], kOld) << "dword " << i;
        }
    }
}

TEST(GnmShaderWriters, Packets) {
    InstalledDriver d;
    const std::vector<u32> block = Block();
    const struct {
        const char* what;
        Writer writer;
        // Runs from dword 0 to the first body dword of the closing NOP. The NOP's length makes up
        // the slot: for "Ps" the packets take 28 dwords and 0xC00A1000 spans 12, while with a null
        // block they take 7 and 0xC01F1000 spans 33, or 10 and 0xC01C1000 spans 30. Each sum is
        // 40, so a change to the packets must change the NOP with them.
        std::vector<u32> head;
    } cases[] = {
        {"Es", [](u32* b, u32 s, const u32* r) { return sceGnmSetEsShader(b, s, r, 0); },
         {0xC0027600, 0x0C8, 0x12345, 0, 0xC0027600, 0x0CA, 0xFFFFFFFF, 0x33, 0xC00A1000, 0}},
        {"Ls", [](u32* b, u32 s, const u32* r) { return sceGnmSetLsShader(b, s, r, 0); },
         {0xC0027600, 0x148, 0x12345, 0, 0xC0017600, 0x14B, 0x33, 0xC0027600, 0x14A, 0xFFFFFFFF, 0x33, 0xC00A1000, 0}},
        {"UpdateGs", sceGnmUpdateGsShader,
         {0xC0027600, 0x088, 0x12345, 0, 0xC0027600, 0x08A, 0xFFFFFFFF, 0x33, 0xC0011000, 0xC01E02E5, 0x44,
          0xC0011000, 0xC01E029B, 0x55, 0xC0011000, 0xC01E02E4, 0x66, 0xC00A1000, 0}},
        {"Hs", [](u32* b, u32 s, const u32* r) { return sceGnmSetHsShader(b, s, r, 0xCAFE); },
         {0xC0027600, 0x108, 0x12345, 0, 0xC0027600, 0x10A, 0xFFFFFFFF, 0x33, 0xC0026900, 0x286, 0x55, 0x66,
          0xC0016900, 0x2DB, 0x44, 0xC0016900, 0x2D6, 0xCAFE, 0xC00A1000, 0}},
        {"Vs", [](u32* b, u32 s, const u32* r) { return sceGnmSetVsShader(b, s, r, 0); },
         {0xC0027600, 0x048, 0x12345, 0, 0xC0027600, 0x04A, 0xFFFFFFFF, 0x33, 0xC0016900, 0x207, 0x66, 0xC0016900,
          0x1B1, 0x44, 0xC0016900, 0x1C3, 0x55, 0xC00A1000, 0}},
        {"Ps", sceGnmSetPsShader,
         {0xC0027600, 0x008, 0x12345, 0, 0xC0027600, 0x00A, 0xFFFFFFFF, 0x33, 0xC0026900, 0x1C4, 0x44, 0x55,
          0xC0026900, 0x1B3, 0x66, 0x77, 0xC0016900, 0x1B6, 0x88, 0xC0016900, 0x1B8, 0x99, 0xC0016900, 0x203, 0xAA,
          0xC0016900, 0x08F, 0xBB, 0xC00A1000, 0}},
        {"Cs", sceGnmSetCsShader,
         {0xC0027600, 0x20C, 0x12345, 0, 0xC0027600, 0x212, 0xFFFFFFFF, 0x33, 0xC0037600, 0x207, 0x44, 0x55, 0x66,
          0xC00A1000, 0}},
        // A null pixel-shader block unbinds the stage.
        {"Ps, null", sceGnmSetPsShader, {0xC0027600, 0x008, 0, 0, 0xC0016900, 0x203, 0, 0xC01F1000, 0}},
        {"Ps350, null", sceGnmSetPsShader350,
         {0xC0027600, 0x008, 0, 0, 0xC0016900, 0x203, 0, 0xC0016900, 0x08F, 0xF, 0xC01C1000, 0}},
        {"UpdatePs, null", sceGnmUpdatePsShader, {0xC0027600, 0x008, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC01F1000, 0}},
        {"UpdatePs350, null", sceGnmUpdatePsShader350,
         {0xC0027600, 0x008, 0, 0, 0xC0011000, 0xC01E0203, 0, 0xC0016900, 0x08F, 0xF, 0xC01C1000, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The label decides the argument: a row with "null" in its name is called without a block,
        // so names here are not free text.
        const bool null = std::string(c.what).find("null") != std::string::npos;
        // The same size serves each row because 40 is the largest slot, and a writer with a
        // shorter one still ends at its own slot.
        Written w = Write(c.writer, 40, null ? nullptr : block.data());
        ASSERT_EQ(w.result, 0) << w.log;
        EXPECT_EQ(Head(w.buffer, c.head.size()), c.head);
        // The dword after the head must be old, which shows that the table lists all that was
        // written up to there.
        EXPECT_EQ(w.buffer[c.head.size()], kOld);
    }
}

// With w2 all ones, the result shows which bits were cleared before the modifier was put in. For
// "Vs", 0x40 clears 0x030003C0, giving 0xFCFFFC3F, and then sets 0x40, giving 0xFCFFFC7F. "Ls"
// with 0x40 keeps the upper two of those bits and clears them only when the modifier has
// 0x01000000. Modifier 0 leaves the word as the block has it.
TEST(GnmShaderWriters, ModifiersReplaceBitsOfTheResourceWord) {
    InstalledDriver d;
    const std::vector<u32> block = Block();
    using ModifiedWriter = s32 (*)(u32*, u32, const u32*, u32);
    const struct {
        const char* what;
        ModifiedWriter writer;
        u32 modifier;
        // Where w2 lands in the output. It is 6 when its packet directly follows the four-dword
        // address packet; "Ls" first writes w3 in a three-dword packet of its own, which moves w2
        // to 9.
        u32 w2_at;
        u32 w2;
        // Null marks a row whose modifier is accepted. In refused rows w2_at and w2 are not read.
        const char* message; // refused with it
    } cases[] = {
        {"Vs 0x40", sceGnmSetVsShader, 0x40, 6, 0xFCFFFC7F, nullptr},
        {"Vs 0x01000000", sceGnmSetVsShader, 0x01000000, 6, 0xFDFFFC3F, nullptr},
        {"Vs 0", sceGnmSetVsShader, 0, 6, 0xFFFFFFFF, nullptr},
        {"Vs 0x4", sceGnmSetVsShader, 0x4, 0, 0, "Invalid modifier mask"},
        {"UpdateVs 0x40", sceGnmUpdateVsShader, 0x40, 6, 0xFCFFFC7F, nullptr},
        {"Es 0x02000000", sceGnmSetEsShader, 0x02000000, 6, 0xFEFFFC3F, nullptr},
        {"Es 0x800", sceGnmSetEsShader, 0x800, 0, 0, "Invalid modifier mask"},
        {"Ls 0x40", sceGnmSetLsShader, 0x40, 9, 0xFFFFFC7F, nullptr},
        {"Ls 0x01000000", sceGnmSetLsShader, 0x01000000, 9, 0xFDFFFC3F, nullptr},
        {"Cs 0x3C0", sceGnmSetCsShaderWithModifier, 0x3C0, 6, 0xFFFFFFFF, nullptr},
        {"Cs 0x01000000", sceGnmSetCsShaderWithModifier, 0x01000000, 0, 0, "Invalid modifier mask."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The lambda binds the row's modifier, which turns the four-argument writer into the
        // three-argument form the helper calls.
        Written w = Write([&](u32* b, u32 s, const u32* r) { return c.writer(b, s, r, c.modifier); }, 40,
                          block.data());
        if (c.message) {
            EXPECT_EQ(w.result, -1);
            EXPECT_EQ(w.buffer, std::vector<u32>(48, kOld));
            EXPECT_NE(w.log.find(std::string(": ") + c.message + "\n"), std::string::npos) << w.log;
        } else {
            ASSERT_EQ(w.result, 0) << w.log;
            EXPECT_EQ(w.buffer[c.w2_at], c.w2);
        }
    }
}

// The address of a built-in shader's code from its SH(0x008) or SH(0x048).
const u32* BuiltInCode(const std::vector<u32>& buffer) {
    // buffer[2] holds address bits 8 to 39 and buffer[3] those from 40 up, so 0x12345 and 0 would
    // give 0x1234500. Each word is widened to 64 bits first, as a 32-bit shift would lose the
    // upper bits. Callers read through the result, so the buffer must come from a successful call.
    const u64 address = u64{buffer[2]} << 8 | u64{buffer[3]} << 40;
    EXPECT_EQ(address % 256, 0u) << "on a 256-byte boundary";
    return reinterpret_cast<const u32*>(address);
}

TEST(GnmShaderWriters, BuiltInShaders) {
    InstalledDriver d;
    using BuiltIn = s32 (*)(u32*, u32, u32, u32);
    const struct {
        const char* what;
        BuiltIn writer;
        u32 id;
        u32 slot;
        std::vector<u32> after_address; // from d4
        u32 signature_at;               // "OrbShdr" in the code
    } cases[] = {
        {"vertex 0", sceGnmSetEmbeddedVsShader, 0, 29,
         {0xC0027600, 0x04A, 0x000C0000, 4, 0xC0016900, 0x207, 0, 0xC0016900, 0x1B1, 0, 0xC0016900, 0x1C3, 4,
          0xC00A1000, 0},
         16},
        {"pixel 0", sceGnmSetEmbeddedPsShader, 0, 40,
         {0xC0027600, 0x00A, 0x000C0000, 4, 0xC0026900, 0x1C4, 0, 4, 0xC0026900, 0x1B3, 2, 2, 0xC0016900, 0x1B6, 0,
          0xC0016900, 0x1B8, 0, 0xC0016900, 0x203, 0x10, 0xC0016900, 0x08F, 0xF, 0xC00A1000, 0},
         8},
        {"pixel 1", sceGnmSetEmbeddedPsShader, 1, 40,
         {0xC0027600, 0x00A, 0x2000, 0, 0xC0026900, 0x1C4, 0, 2, 0xC0026900, 0x1B3, 2, 2, 0xC0016900, 0x1B6, 0,
          0xC0016900, 0x1B8, 0, 0xC0016900, 0x203, 0x10, 0xC0016900, 0x08F, 3, 0xC00A1000, 0},
         6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A size of exactly the slot and one with ten dwords to spare must give the same output,
        // with the spare dwords left old.
        for (const u32 size : {c.slot, c.slot + 10}) {
            std::vector<u32> buffer(c.slot + 10, kOld);
            // The last argument, 0x1234, appears in none of the dwords compared below.
            ASSERT_EQ(c.writer(buffer.data(), size, c.id, 0x1234), 0);
            const std::size_t written = 4 + c.after_address.size(); // 19 and 30 dwords
            // The first four dwords are the header, the register and the two address words. They
            // are left out of this comparison because the address depends on where the code lies
            // in memory.
            EXPECT_EQ(std::vector<u32>(buffer.begin() + 4, buffer.begin() + static_cast<std::ptrdiff_t>(written)),
                      c.after_address);
            EXPECT_EQ(buffer[0], 0xC0027600u);
            for (std::size_t i = written; i < buffer.size(); ++i) {
                EXPECT_EQ(buffer[i], kOld) << "dword " << i;
            }
            const u32* code = BuiltInCode(buffer);
            EXPECT_EQ(code[0], 0xBEEB03FFu);
            // Read as little-endian bytes the value is 4F 72 62 53, "OrbS", the first four letters
            // of the signature.
            EXPECT_EQ(code[c.signature_at], 0x5362724Fu);
        }
        // Too short for the slot, or no buffer: nothing is written.
        std::vector<u32> buffer(c.slot, kOld);
        EXPECT_EQ(c.writer(buffer.data(), c.slot - 1, c.id, 0), -1);
        EXPECT_EQ(buffer, std::vector<u32>(c.slot, kOld));
        EXPECT_EQ(c.writer(nullptr, c.slot, c.id, 0), -1);
    }
    // The first ids past those that exist: pixel shaders have 0 and 1, the vertex shader only 0.
    // An unknown id returns its own error code and logs a line, unlike the -1 for a bad size or
    // buffer.
    for (const auto& [writer, id] : {std::pair<BuiltIn, u32>{sceGnmSetEmbeddedPsShader, 2},
                                     std::pair<BuiltIn, u32>{sceGnmSetEmbeddedVsShader, 1}}) {
        std::vector<u32> buffer(40, kOld);
        testing::internal::CaptureStderr();
        EXPECT_EQ(writer(buffer.data(), 40, id, 0), static_cast<s32>(0x8EEE00FFu));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find(": Unknown shader id " + std::to_string(id) + "\n"), std::string::npos) << log;
        EXPECT_EQ(buffer, std::vector<u32>(40, kOld));
    }
}

TEST(GnmShaderWriters, PrimitiveGroupControl) {
    const struct {
        bool neo;
        // The size must be exactly 3, so 2 and 4 are both refused; the group may be at most 0xFF
        // and the flags 0 or 1. Group 0x7F with both flags gives 0x1007F outside Neo mode, the
        // group in the low byte with bit 16 set, and 0x75007F in Neo mode.
        u32 size, group, partial, switch_flag;
        std::vector<u32> written; // empty: refused
    } cases[] = {
        {false, 3, 0x7F, 1, 1, {0xC0016900, 0x2AA, 0x1007F}},
        {false, 3, 0xFF, 0, 0, {0xC0016900, 0x2AA, 0xFF}},
        {false, 4, 0x7F, 0, 0, {}},
        {false, 2, 0x7F, 0, 0, {}},
        {false, 3, 256, 0, 0, {}},
        {false, 3, 0x7F, 2, 0, {}},
        {false, 3, 0x7F, 0, 2, {}},
        {true, 3, 0x7F, 1, 0, {0xC0017900, 0x40000258, 0x6D007F}}, // the partial-wave flag is dropped
        {true, 3, 0x7F, 1, 1, {0xC0017900, 0x40000258, 0x75007F}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "neo " << c.neo << " size " << c.size << " group " << c.group << " flags "
                                        << c.partial << c.switch_flag);
        // Made anew for each row, because the writer's choice between the two packet forms depends
        // on the installed driver's mode.
        InstalledDriver d(0, c.neo);
        // Holds five dwords whatever size the row claims, so that a row refused for its size of 4
        // still has memory behind it and a fourth written dword would be noticed.
        std::vector<u32> buffer(5, kOld);
        const s32 result = sceGnmSetVgtControl(buffer.data(), c.size, c.group, c.partial, c.switch_flag);
        if (c.written.empty()) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(buffer, std::vector<u32>(5, kOld));
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(Head(buffer, 3), c.written);
            EXPECT_EQ(buffer[3], kOld);
        }
    }
    for (const bool neo : {false, true}) {
        InstalledDriver d(0, neo);
        std::vector<u32> buffer(4, kOld);
        EXPECT_EQ(sceGnmResetVgtControl(buffer.data(), 4), -1);
        EXPECT_EQ(sceGnmResetVgtControl(nullptr, 3), -1);
        // Must stand before the successful call below, which overwrites the same buffer.
        EXPECT_EQ(buffer, std::vector<u32>(4, kOld));
        ASSERT_EQ(sceGnmResetVgtControl(buffer.data(), 3), 0);
        // The reset values equal what the setter writes with both flags 0: group 0xFF outside Neo
        // mode, and group 0x7F in Neo mode.
        EXPECT_EQ(Head(buffer, 3), neo ? (std::vector<u32>{0xC0017900, 0x40000258, 0x6D007F})
                                       : (std::vector<u32>{0xC0016900, 0x2AA, 0xFF}));
    }
    EXPECT_EQ(sceGnmSetVgtControl(nullptr, 3, 0, 0, 0), -1);
}

} // namespace shader_writers
} // namespace
