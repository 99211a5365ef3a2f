// Every emulated kind in every operand size and addressing form, against the
// real instruction on this CPU: directly through isa_emulate, through the
// patched jump to its stub and through the int3 trap.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "faults.h"
#include "emulate.h"
#include "rewrite.h"
#include "isa_sites.h"
#include "isa_test_support.h"

namespace {

using namespace isatest;

// Checks one encoded instruction at a time by comparing its register, flag and memory results with
// what the CPU produced for the same inputs. A Shape picks the instruction, build wraps it in a
// probe blob, and place_inputs fills the state and the data page the way that shape reads them.
// The test keeps the native results by input index, then repeats the inputs on a fresh image for
// each path. Code and data pages lie a fixed distance apart, so the displacement from build holds
// wherever an image is mapped.
constexpr u64 kDefinedAll = 0x8D5; // CF PF AF ZF SF OF
constexpr std::size_t kDataPage = kPage;
constexpr std::size_t kSibSlot = 0x5c;  // R12 = data + 0x40, RSI = 3, scale 4, disp 0x10
constexpr std::size_t kRipSlot = 0x100;
constexpr int kR12 = 12;
constexpr int kRsi = 6;

enum class Form { reg, sib, rip };
enum class Path { emulate, stub, trap };

struct Shape {
    ZydisMnemonic mnemonic;
    u8 kind;
    unsigned width;
    Form form;
};

std::string shape_name(const Shape& s) {
    static const char* const forms[] = {"reg", "sib", "rip"};
    // The forms array follows the order of the Form enumerators. The suffix keeps movbe loads and
    // stores apart, because GoogleTest rejects duplicate parameter names.
    return std::string(isa_kind_name(s.kind)) + (s.kind == isa_movbe_store ? "_store" : "") + "_" +
           std::to_string(s.width) + "_" + forms[static_cast<int>(s.form)];
}

ZydisRegister gpr(int number, unsigned width) {
    // Zydis lists the registers of one width consecutively in encoding order, so number 10 at
    // width 64 is RAX + 10, which is R10.
    const ZydisRegister base = width == 64 ? ZYDIS_REGISTER_RAX : width == 32 ? ZYDIS_REGISTER_EAX : ZYDIS_REGISTER_AX;
    return static_cast<ZydisRegister>(base + number);
}

// Register numbers of the operands: chosen so that REX/VEX extension bits and
// the low registers both occur.
struct Regs {
    int dest, src, src2;
};
// No set may contain 4, 6 or 12: the probe does not load RSP from the state, and RSI and R12 form
// the sib address.
Regs regs_for(unsigned width) {
    switch (width) {
    case 64:
        return {10, 13, 2};
    case 32:
        return {1, 9, 3};
    default:
        return {11, 14, 3};
    }
}

struct Built {
    Probe probe;
    u64 memory_value_slot; // data-page offset of the memory operand, 0 for none
};

Operand memory_operand(Form form, unsigned width, std::int64_t rip_disp) {
    Operand m;
    m.size = static_cast<u8>(width / 8);
    if (form == Form::sib) {
        m.kind = Operand::mem;
        m.base = ZYDIS_REGISTER_R12;
        m.index = ZYDIS_REGISTER_RSI;
        m.scale = 4;
        m.disp = 0x10;
    } else {
        // The register form also lands here, but encode_shape then leaves the operand unused.
        m.kind = Operand::rip;
        m.disp = rip_disp;
    }
    return m;
}

Bytes encode_shape(const Shape& s, std::int64_t rip_disp) {
    const Regs r = regs_for(s.width);
    Operand dest{Operand::reg, gpr(r.dest, s.width)};
    Operand src{Operand::reg, gpr(r.src, s.width)};
    Operand src2{Operand::reg, gpr(r.src2, s.width)};
    const Operand mem = memory_operand(s.form, s.width, rip_disp);
    const bool memory = s.form != Form::reg;
    switch (s.kind) {
    case isa_movbe_load:
        return encode(s.mnemonic, {dest, mem});
    case isa_movbe_store:
        return encode(s.mnemonic, {mem, src});
    // ANDN takes memory only as its second source, while BEXTR takes it as the value and needs its
    // control in a register.
    case isa_andn:
        return encode(s.mnemonic, {dest, src, memory ? mem : src2});
    case isa_bextr:
        return encode(s.mnemonic, {dest, memory ? mem : src, src2});
    default:
        return encode(s.mnemonic, {dest, memory ? mem : src});
    }
}

Built build(const Shape& s) {
    // The instruction's length does not depend on a rip displacement (always
    // 32 bits), so the first encoding fixes where it ends.
    const Probe first = probe_blob(encode_shape(s, 0));
    const std::size_t insn_end = first.insn_offset + encode_shape(s, 0).size();
    Built b;
    // The code before the instruction is 263 bytes long, so a 9-byte instruction ends at 272 and
    // gets the displacement 4096 + 256 - 272 = 4080.
    b.probe = probe_blob(encode_shape(s, static_cast<std::int64_t>(kDataPage + kRipSlot) -
                                             static_cast<std::int64_t>(insn_end)));
    b.memory_value_slot = s.form == Form::sib ? kSibSlot : s.form == Form::rip ? kRipSlot : 0;
    return b;
}

void initial_state(State* st, u64 flags) {
    std::memset(st, 0, sizeof *st);
    st->regs[0] = kFlagsFixed | flags;
    for (int n = 0; n < 16; ++n) {
        // Each register gets a different value, so a mixed-up or clobbered register shows. The
        // filled upper bits also show whether a narrow result keeps or clears the rest of its
        // destination.
        st->regs[1 + n] = 0x0123456789ABCDEFull * static_cast<u64>(n + 3) ^ 0xF0F0F0F00F0F0F0Full;
    }
    for (int v = 0; v < 16; ++v) {
        for (int i = 0; i < 32; ++i) {
            st->ymm[v][i] = static_cast<u8>(0xA0 + v + 7 * i);
        }
    }
}

struct Inputs {
    u64 value;  // the source operand
    u64 second; // andn's second source, bextr's control
    u64 flags;
};

// Returns the full product: 8 values, 2 seconds and 2 flag states give 32 runs, and bextr's 8
// controls give 128. Kinds without a second operand just repeat their runs.
std::vector<Inputs> inputs_for(const Shape& s) {
    const u64 top = 1ull << (s.width - 1);
    // Bits above the operand width must be ignored: 0x00F0000000010000 is a zero source at 16 bits
    // but 0x10000 at 32 bits.
    std::vector<u64> values = {0, 1, top, top | 1, 0x00F0000000010000ull, 0xFFFFFFFFFFFFFFFFull, 0x8000000012345678ull,
                               0x0000000000000F00ull};
    std::vector<u64> seconds = {0xFFFFFFFFFFFFFFFFull, 0x0000000000001004ull};
    if (s.kind == isa_bextr) {
        // The low byte is the start bit and the next byte the length. 0x1004 takes 16 bits from
        // bit 4, turning 0x0F00 into 0xF0; 0x0846 starts at bit 70, past both widths, 0xC808 asks
        // for 200 bits, and the last entry has length 0 with ignored high bits set.
        seconds = {0x0000, 0x0846, 0xC808, 0x1004, 0x2010, 0x403F, 0x0120, 0xFFFFFFFFFFFF0010ull};
    }
    std::vector<Inputs> out;
    for (u64 v : values) {
        for (u64 w : seconds) {
            for (u64 f : {u64{0}, kDefinedAll}) {
                out.push_back({v, w, f});
            }
        }
    }
    return out;
}

// Puts the inputs where the shape reads them.
void place_inputs(const Shape& s, const Inputs& in, State* st, u8* data, const Built& b) {
    // Needs initial_state to have run, since only the flags, the address registers and the inputs
    // are set here.
    const Regs r = regs_for(s.width);
    st->regs[0] = kFlagsFixed | in.flags;
    st->regs[1 + kR12] = reinterpret_cast<u64>(data) + 0x40;
    st->regs[1 + kRsi] = 3;
    const bool memory = s.form != Form::reg;
    u64 memory_value = in.value;
    switch (s.kind) {
    case isa_movbe_store:
        st->regs[1 + r.src] = in.value;
        // Differs from what gets stored, so a missing store shows, and a 16-bit store must leave
        // the last six of these bytes alone.
        memory_value = 0x1122334455667788ull;
        break;
    case isa_andn:
        st->regs[1 + r.src] = in.value;
        if (memory) {
            memory_value = in.second;
        } else {
            st->regs[1 + r.src2] = in.second;
        }
        break;
    case isa_bextr:
        st->regs[1 + r.src2] = in.second;
        if (!memory) {
            st->regs[1 + r.src] = in.value;
        }
        break;
    default:
        if (!memory) {
            st->regs[1 + r.src] = in.value;
        }
        break;
    }
    // The whole page is compared later, so this fill exposes stray writes. It has to come before
    // the operand is copied in.
    std::memset(data, 0x5A, kPage);
    if (b.memory_value_slot) {
        std::memcpy(data + b.memory_value_slot, &memory_value, 8);
    }
}

// Yields 60 shapes: 12 for movbe, 18 for lzcnt and tzcnt, and 30 for the five kinds with two
// widths.
std::vector<Shape> all_shapes() {
    struct Kind {
        ZydisMnemonic mnemonic;
        u8 kind;
        std::vector<unsigned> widths;
        bool memory_only;
    };
    const std::vector<Kind> kinds = {
        {ZYDIS_MNEMONIC_MOVBE, isa_movbe_load, {16, 32, 64}, true},
        {ZYDIS_MNEMONIC_MOVBE, isa_movbe_store, {16, 32, 64}, true},
        {ZYDIS_MNEMONIC_LZCNT, isa_lzcnt, {16, 32, 64}, false},
        {ZYDIS_MNEMONIC_TZCNT, isa_tzcnt, {16, 32, 64}, false},
        {ZYDIS_MNEMONIC_ANDN, isa_andn, {32, 64}, false},
        {ZYDIS_MNEMONIC_BEXTR, isa_bextr, {32, 64}, false},
        {ZYDIS_MNEMONIC_BLSI, isa_blsi, {32, 64}, false},
        {ZYDIS_MNEMONIC_BLSMSK, isa_blsmsk, {32, 64}, false},
        {ZYDIS_MNEMONIC_BLSR, isa_blsr, {32, 64}, false},
    };
    std::vector<Shape> shapes;
    for (const Kind& k : kinds) {
        for (unsigned w : k.widths) {
            for (Form f : {Form::reg, Form::sib, Form::rip}) {
                if (f == Form::reg && k.memory_only) {
                    continue;
                }
                shapes.push_back({k.mnemonic, k.kind, w, f});
            }
        }
    }
    return shapes;
}

// One probe image: code page, data page, stub page.
struct Image {
    Mapping map{3 * kPage};
    u8* code() const { return map.base(); }
    u8* data() const { return map.base() + kDataPage; }
    u8* stubs() const { return map.base() + 2 * kPage; }
};

class IsaEmulation : public ::testing::TestWithParam<Shape> {};

TEST_P(IsaEmulation, MatchesTheNativeInstructionOnEveryPath) {
    const Shape shape = GetParam();
    const Built built = build(shape);

    // Native results first, from a clean copy of the probe.
    Image native;
    std::memcpy(native.code(), built.probe.code.data(), built.probe.code.size());
    // The mapping starts out writable but not executable, so the blob must be copied in before
    // this.
    native.map.protect(0, kPage, PROT_READ | PROT_EXEC);

    const std::vector<Inputs> inputs = inputs_for(shape);
    std::vector<State> expected(inputs.size());
    std::vector<std::vector<u8>> expected_data(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        initial_state(&expected[i], 0);
        place_inputs(shape, inputs[i], &expected[i], native.data(), built);
        call_probe(native.code(), &expected[i]);
        expected[i].regs[1 + kR12] -= reinterpret_cast<u64>(native.data()); // compared relative to the data page
        expected_data[i].assign(native.data(), native.data() + kPage);
    }

    const mkisa::CodeRange range{0, built.probe.code.size()};
    // The range includes the probe's own loads and stores, so a single hit also shows that none of
    // those is taken for a site.
    const std::vector<isa_site> sites = mkisa::find_sites(built.probe.code, {&range, 1});
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].offset, built.probe.insn_offset);
    EXPECT_EQ(sites[0].kind, shape.kind);
    EXPECT_EQ(sites[0].width, shape.width);
    EXPECT_NE(sites[0].mode, isa_mode_none);
    const u64 defined = isa_defined_flags(shape.kind);

    for (Path path : {Path::emulate, Path::stub, Path::trap}) {
        Image image;
        std::memcpy(image.code(), built.probe.code.data(), built.probe.code.size());
        isa_table table;
        table.sites = sites;
        table.counts.assign(sites.size(), 0);
        if (path == Path::trap) {
            // Must be set before isa_rewrite_apply gets the table. Only this copy changes; sites
            // keeps the mode that find_sites chose.
            table.sites[0].mode = isa_mode_trap;
            install_faults_once();
        }
        if (path != Path::emulate) {
            isa_result result;
            // Both the code and the stub page must still be writable here; they become executable
            // afterwards.
            isa_rewrite_apply(&result, table, image.code(), image.stubs(), -1);
            ASSERT_EQ(result.rewritten, 1u);
            image.map.protect(0, kPage, PROT_READ | PROT_EXEC);
            image.map.protect(2 * kPage, kPage, PROT_READ | PROT_EXEC);
            // The table is local to this pass, so it is deactivated before it goes out of scope.
            // The checks in between are EXPECTs, so a mismatch does not skip that reset.
            isa_rewrite_set_active(&table);
        } else {
            // The direct call passes just the site and the registers, while a rip operand's
            // address depends on where this image is mapped.
            isa_emulate_set_image(image.code());
        }
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            SCOPED_TRACE(std::string(path == Path::emulate ? "emulate" : path == Path::stub ? "stub" : "trap") +
                         " value " + std::to_string(inputs[i].value) + " second " + std::to_string(inputs[i].second) +
                         " flags " + std::to_string(inputs[i].flags));
            State st;
            initial_state(&st, 0);
            place_inputs(shape, inputs[i], &st, image.data(), built);
            const State before = st;
            if (path == Path::emulate) {
                isa_emulate(&table.sites[0], st.regs);
            } else {
                call_probe(image.code(), &st);
            }
            st.regs[1 + kR12] -= reinterpret_cast<u64>(image.data());
            for (int n = 0; n < 16; ++n) {
                // The probe neither loads nor stores RSP, so its slot says nothing about the run.
                if (n != kRsp) {
                    EXPECT_EQ(st.regs[1 + n], expected[i].regs[1 + n]) << "register " << n;
                }
            }
            EXPECT_EQ(st.regs[0] & defined, expected[i].regs[0] & defined) << "defined flags";
            // These flags are compared with the input, not with the native run, because the CPU
            // may leave undefined flags in any state.
            EXPECT_EQ(st.regs[0] & ~defined & 0xFFF, before.regs[0] & ~defined & 0xFFF) << "other flags kept";
            EXPECT_EQ(0, std::memcmp(image.data(), expected_data[i].data(), kPage)) << "memory";
            // No tested instruction writes a vector register, so a difference on the stub or trap
            // path means the detour lost one.
            EXPECT_EQ(0, std::memcmp(st.ymm, expected[i].ymm, sizeof st.ymm)) << "vector registers";
        }
        if (path != Path::emulate) {
            // Matching results alone would not prove that the replacement ran, since the unpatched
            // instruction gives them too; one count per input does.
            EXPECT_EQ(table.counts[0], inputs.size());
        }
        isa_rewrite_set_active(nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(AllForms, IsaEmulation, ::testing::ValuesIn(all_shapes()),
                         [](const ::testing::TestParamInfo<Shape>& p) { return shape_name(p.param); });

} // namespace
