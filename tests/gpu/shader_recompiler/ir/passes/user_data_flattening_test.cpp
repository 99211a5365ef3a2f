// User-data flattening and the resource-table walker: reads through guest
// pointers get flat-buffer slots, the generated walker is exactly the
// expected instruction sequence and fills the slots from host tables, and
// stored walker bytes outside the generated forms are refused.
#include <algorithm>
#include <csignal>
#include <latch>
#include <optional>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "common/decoder.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "compile_failure.h"
#include "fake_runtime.h"
#include "pass_fixture.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"

namespace PassTest {
namespace {

using IR::Opcode;
using namespace Shader::Optimization;

u64 Address(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p);
}

// The walker's instructions as Intel text.
std::vector<std::string> Disassemble(const Shader::Info& info) {
    Common::DecoderImpl decoder;
    std::vector<std::string> lines;
    const auto* code = reinterpret_cast<u8*>(info.srt_info.walker_func);
    u64 pos = 0;
    while (pos < info.srt_info.walker_func_size) {
        ZydisDecodedInstruction inst;
        ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
        // Stops at the first bytes that don't decode. The list is then too short, and the
        // comparison with the expected text fails.
        if (!ZYAN_SUCCESS(decoder.decodeInstruction(inst, operands, const_cast<u8*>(code + pos)))) {
            break;
        }
        lines.push_back(decoder.disassembleInst(inst, operands, 0));
        pos += inst.length;
    }
    return lines;
}

// Takes a copy of the bytes as they are now. The fault handler may rewrite loads in place, so a
// copy taken before a fault can differ from one taken after it.
std::vector<u8> WalkerBytes(const Shader::Info& info) {
    const auto* code = reinterpret_cast<const u8*>(info.srt_info.walker_func);
    return {code, code + info.srt_info.walker_func_size};
}

// A one-block program for the flattening pass. Tests set user data and emit reads first, call
// Flatten once, and only then ask for slots and values, since both exist only after the pass.
struct FlatProgram {
    FlatProgram() {
        entry = b.NewBlock();
        ir = IR::IREmitter{*entry};
    }
    // The pointer in user-data registers reg, reg + 1.
    IR::Value Pointer(u32 reg) {
        return ir.CompositeConstruct(ir.GetUserData(static_cast<IR::ScalarReg>(reg)),
                                     ir.GetUserData(static_cast<IR::ScalarReg>(reg + 1)));
    }
    // Each result goes to the next free vector register, so every read has a use. The returned
    // instruction is kept by the tests because the pass stores the slot number in it.
    IR::Inst* Read(const IR::Value& pointer, u32 offset) {
        IR::Inst* const read = ir.ReadConst(pointer, ir.Imm32(offset)).InstRef();
        ir.SetVectorReg(static_cast<IR::VectorReg>(next++), IR::U32{IR::Value{read}});
        return read;
    }
    // Guest pointers take two registers, low half first. The table must stay alive until the last
    // walker run that uses this pointer.
    void PointAt(u32 reg, const void* table) {
        user_data[reg] = static_cast<u32>(Address(table));
        user_data[reg + 1] = static_cast<u32>(Address(table) >> 32);
    }
    // Closes the block, so no read may be added afterwards. The pass also runs the new walker
    // once, which is why the flat buffer already holds table values when this returns.
    void Flatten() {
        b.Code(entry);
        b.Return();
        b.Seal();
        b.info.user_data = user_data;
        FlattenExtendedUserdataPass(b.program);
    }
    // A slot beyond the buffer throws through at() instead of reading stray memory.
    u32 Flat(const IR::Inst* read) const { return b.info.flattened_ud_buf.at(GetFlatbufOffset(*read)); }

    ProgramBuilder b;
    IR::Block* entry;
    IR::IREmitter ir;
    // Sixteen registers take up slots 0 to 15, so the first dword read from a table gets slot 16
    // in these tests.
    std::vector<u32> user_data = std::vector<u32>(16, 0);
    u32 next = 0;
};

TEST(UserDataFlattening, OneRootWithTwoOffsets) {
    const std::vector<u32> table{10, 11, 12, 13, 14};
    FlatProgram p;
    p.PointAt(2, table.data());
    // The high dword's upper bits (as in a descriptor's first qword) are not
    // part of the address.
    p.user_data[3] |= 0xABCD0000u;
    const IR::Value pointer = p.Pointer(2);
    IR::Inst* const at3 = p.Read(pointer, 3);
    IR::Inst* const at0 = p.Read(pointer, 0);
    // A second pointer built from the same registers counts as the same root, so this read shares
    // its slot with the first read of dword 3.
    IR::Inst* const again = p.Read(p.Pointer(2), 3);
    p.Flatten();
    // Slots follow the offset in the table, not the order of the reads: dword 0 gets 16 and dword
    // 3 gets 17 although dword 3 is read first.
    EXPECT_EQ(GetFlatbufOffset(*at0), 16u);
    EXPECT_EQ(GetFlatbufOffset(*at3), 17u);
    EXPECT_EQ(GetFlatbufOffset(*again), 17u);
    EXPECT_EQ(p.b.info.srt_info.flattened_bufsize_dw, 18u);
    EXPECT_EQ(p.Flat(at0), 10u);
    EXPECT_EQ(p.Flat(at3), 13u);
    // On entry rdi holds the user data and rsi the flat buffer. The pointer in s[2:3] is at byte 8
    // and is cut to 48 bits. Dword 0 goes to slot 16, byte 0x40, and dword 3, at 0x0C, to slot 17,
    // byte 0x44. rdi is saved because it becomes the table's base.
    EXPECT_EQ(Disassemble(p.b.info),
              (std::vector<std::string>{"push rdi", "mov rdi, [rdi+0x08]", "mov r10, 0xFFFFFFFFFFFF", "and rdi, r10",
                                        "mov r10d, [rdi]", "mov [rsi+0x40], r10d", "mov r10d, [rdi+0x0C]",
                                        "mov [rsi+0x44], r10d", "pop rdi", "ret"}));
    EXPECT_TRUE(IsAcceptedWalkerCode(WalkerBytes(p.b.info), 18));
}

// Roots walk in register order, and a pointer read from a table is walked
// after that table's dwords.
TEST(UserDataFlattening, RootsInOrderAndNestedTables) {
    std::vector<u32> inner{7, 8, 9};
    std::vector<u32> outer{0, 0, 55};
    std::vector<u32> second{66};
    // The first two dwords of the outer table are themselves a pointer, to the inner table.
    outer[0] = static_cast<u32>(Address(inner.data()));
    outer[1] = static_cast<u32>(Address(inner.data()) >> 32);
    FlatProgram p;
    p.PointAt(4, second.data());
    p.PointAt(2, outer.data());
    // The read through s4 is emitted first but must get the last slot, because s2 is the lower
    // root.
    IR::Inst* const from_second = p.Read(p.Pointer(4), 0);
    const IR::Value outer_pointer = p.Pointer(2);
    IR::Inst* const lo = p.Read(outer_pointer, 0);
    IR::Inst* const hi = p.Read(outer_pointer, 1);
    IR::Inst* const plain = p.Read(outer_pointer, 2);
    // The pointer is made of two earlier read results, so the walker has to load it from the outer
    // table before it can reach dword 2 of the inner one.
    IR::Inst* const nested = p.Read(p.ir.CompositeConstruct(IR::U32{IR::Value{lo}}, IR::U32{IR::Value{hi}}), 2);
    p.Flatten();
    EXPECT_EQ(GetFlatbufOffset(*lo), 16u);
    EXPECT_EQ(GetFlatbufOffset(*plain), 18u);
    // The outer table's dwords take 16 to 18, the nested read 19 and the second root 20, which
    // makes 21 dwords in all.
    EXPECT_EQ(GetFlatbufOffset(*nested), 19u);
    EXPECT_EQ(GetFlatbufOffset(*from_second), 20u);
    EXPECT_EQ(p.Flat(nested), 9u);
    EXPECT_EQ(p.Flat(plain), 55u);
    EXPECT_EQ(p.Flat(from_second), 66u);
    // A stored copy runs the same at its new address.
    const std::vector<u8> bytes = WalkerBytes(p.b.info);
    void* const copy = Shader::RegisterStoredWalkerCode(bytes.data(), bytes.size(), 21);
    ASSERT_NE(copy, nullptr);
    // The new buffer starts with only the user data set, so slots 16 to 20 can get their values
    // from the copied walker alone.
    std::vector<u32> flat(21, 0);
    std::copy(p.user_data.begin(), p.user_data.end(), flat.begin());
    // The same buffer is source and destination: the walker reads pointers from the first 16
    // dwords and writes only the slots after them.
    reinterpret_cast<Shader::PersistentSrtInfo::Walker>(copy)(flat.data(), flat.data());
    EXPECT_EQ(flat, p.b.info.flattened_ud_buf);
}

TEST(UserDataFlattening, WithoutTablesTheBufferIsTheUserData) {
    FlatProgram p;
    // Only three registers are given. The buffer is still padded with zeros to 16 dwords, and no
    // walker is generated when nothing is read through a pointer.
    p.user_data.assign({1, 2, 3});
    p.Flatten();
    EXPECT_EQ(p.b.info.srt_info.walker_func, nullptr);
    std::vector<u32> expected(16, 0);
    expected[0] = 1, expected[1] = 2, expected[2] = 3;
    EXPECT_EQ(p.b.info.flattened_ud_buf, expected);
}

// Slots are 16 bits: a shader needing more fails its compile instead of
// reading user data for table dwords.
TEST(UserDataFlattening, SlotCounterDoesNotWrap) {
    // The table is larger than the highest offset read, so the failure can't come from a read past
    // its end.
    std::vector<u32> table(70000, 1);
    FlatProgram p;
    p.PointAt(0, table.data());
    const IR::Value pointer = p.Pointer(0);
    // 16 user-data slots and 65521 reads need 65537 dwords. The last slot would be 65536, which is
    // 0 in 16 bits and would alias the first user-data register.
    for (u32 i = 0; i < 65521; ++i) {
        // Emitted without the Read helper, which would number a vector register for each of the
        // 65521 reads.
        p.ir.ReadConst(pointer, p.ir.Imm32(i));
    }
    const CompileFailure f = FailInCompile([&] { p.Flatten(); });
    EXPECT_TRUE(f.thrown);
    EXPECT_EQ(f.what, "Assertion Failed!\nFlat user-data buffer needs more than 65535 dwords");
}

// The runtime's handler set up as in the game, restored at the end.
struct RuntimeFaults {
    // The old handlers are saved before the new ones go in, so the destructor can put them back
    // and later tests see the process as it was.
    RuntimeFaults() {
        sigaction(SIGSEGV, nullptr, &previous_segv);
        sigaction(SIGBUS, nullptr, &previous_bus);
        FakeRuntime::CatchFaultsLikeTheRuntime();
    }
    ~RuntimeFaults() {
        sigaction(SIGSEGV, &previous_segv, nullptr);
        sigaction(SIGBUS, &previous_bus, nullptr);
    }
    struct sigaction previous_segv {};
    struct sigaction previous_bus {};
};

// The walker's fault repair stands aside for the first run at compile time:
// the compile fails instead of flattening zeros.
TEST(UserDataFlattening, UnreadableTableFailsTheCompile) {
    // Held in an optional so the handlers can be restored at a chosen point, before the checks,
    // instead of at the end of the scope.
    std::optional<RuntimeFaults> faults{std::in_place};
    // The page is mapped without access, so the address stays reserved and every load from it
    // faults.
    void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    FlatProgram p;
    p.PointAt(2, page);
    p.Read(p.Pointer(2), 1);
    const CompileFailure f = FailInCompile([&] { p.Flatten(); });
    faults.reset();
    munmap(page, 4096);
    EXPECT_TRUE(f.thrown);
    EXPECT_EQ(f.what, "Assertion Failed!\nResource table not readable while flattening user data");
}

// Offsets the walker recomputes from user data: each read lands on the
// table entry the shader computes.
TEST(UserDataFlattening, ComputedOffsets) {
    // Entry i holds 100 + i, so the value read names the entry. The largest offset in the cases is
    // 45, well inside the 64 entries.
    std::vector<u32> table(64);
    for (u32 i = 0; i < table.size(); ++i) {
        table[i] = 100 + i;
    }
    using Make = IR::U32 (*)(IR::IREmitter&);
    struct Case {
        const char* name;
        Make offset;
        u32 expected;
    };
    // s6 = 45, s7 = 20, s8 = 2, s9 = 32.
    static const auto ud = [](IR::IREmitter& ir, u32 reg) { return ir.GetUserData(static_cast<IR::ScalarReg>(reg)); };
    // The bit-field cases use 45, which is 101101 in binary. Three bits from bit 2 are 011, or 3;
    // four bits from bit 2 are 1011, or 11; the lowest two are 01, or 1. A count of 32 from bit 2
    // keeps all the remaining bits and gives 11, where a mask built with a wrapped shift would
    // lose them.
    const Case cases[] = {
        {"umin imm", [](IR::IREmitter& ir) { return ir.UMin(ud(ir, 6), ir.Imm32(9u)); }, 9},
        {"umin", [](IR::IREmitter& ir) { return ir.UMin(ud(ir, 6), ud(ir, 7)); }, 20},
        {"umax imm", [](IR::IREmitter& ir) { return ir.UMax(ud(ir, 7), ir.Imm32(30u)); }, 30},
        {"umax", [](IR::IREmitter& ir) { return ir.UMax(ud(ir, 6), ud(ir, 7)); }, 45},
        {"shl", [](IR::IREmitter& ir) { return IR::U32{ir.ShiftLeftLogical(ud(ir, 8), ud(ir, 8))}; }, 8},
        {"shl of imm", [](IR::IREmitter& ir) { return IR::U32{ir.ShiftLeftLogical(ir.Imm32(3u), ud(ir, 8))}; }, 12},
        {"shr 1", [](IR::IREmitter& ir) { return IR::U32{ir.ShiftRightLogical(ud(ir, 6), ir.Imm32(1u))}; }, 22},
        {"shr", [](IR::IREmitter& ir) { return IR::U32{ir.ShiftRightLogical(ud(ir, 6), ud(ir, 8))}; }, 11},
        {"bfe imm", [](IR::IREmitter& ir) { return ir.BitFieldExtract(ud(ir, 6), ir.Imm32(2u), ir.Imm32(3u)); }, 3},
        {"bfe offset", [](IR::IREmitter& ir) { return ir.BitFieldExtract(ud(ir, 6), ud(ir, 8), ir.Imm32(4u)); }, 11},
        {"bfe count", [](IR::IREmitter& ir) { return ir.BitFieldExtract(ud(ir, 6), ir.Imm32(0u), ud(ir, 8)); }, 1},
        {"bfe count 32", [](IR::IREmitter& ir) { return ir.BitFieldExtract(ud(ir, 6), ud(ir, 8), ud(ir, 9)); }, 11},
        {"bfe imm base", [](IR::IREmitter& ir) { return ir.BitFieldExtract(ir.Imm32(45u), ud(ir, 8), ir.Imm32(3u)); },
         3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FlatProgram p;
        p.PointAt(2, table.data());
        p.user_data[6] = 45, p.user_data[7] = 20, p.user_data[8] = 2, p.user_data[9] = 32;
        // The offset is computed in the same block as the read, from user data and immediates
        // only, which is what allows the walker to repeat the computation.
        IR::Inst* const read = p.ir.ReadConst(p.Pointer(2), c.offset(p.ir)).InstRef();
        p.ir.SetVectorReg(static_cast<IR::VectorReg>(0), IR::U32{IR::Value{read}});
        p.Flatten();
        // The program has one read, so it gets slot 16 whatever its offset is, and the buffer has
        // 17 dwords.
        ASSERT_EQ(GetFlatbufOffset(*read), 16u);
        EXPECT_EQ(p.Flat(read), 100 + c.expected);
        EXPECT_TRUE(IsAcceptedWalkerCode(WalkerBytes(p.b.info), 17));
    }
}

// A pointer advanced in two halves (low add, high add of the carry) is read
// as the unadjusted pointer with the byte offset folded into each read.
TEST(UserDataFlattening, PointerPlusByteOffset) {
    std::vector<u32> table{10, 11, 12, 13, 14, 15, 16};
    for (const bool dynamic : {false, true}) {
        SCOPED_TRACE(dynamic ? "byte offset in s8" : "byte offset 8");
        FlatProgram p;
        p.PointAt(2, table.data());
        // 16 bytes are 4 dwords, so with the read's own offset of 1 the dynamic case lands on
        // entry 5, which is 15. The fixed 8 bytes are 2 dwords and lead to entry 3, which is 13.
        p.user_data[8] = 16;
        IR::IREmitter& ir = p.ir;
        const IR::U32 lo = ir.GetUserData(static_cast<IR::ScalarReg>(2));
        const IR::U32 bytes = dynamic ? ir.GetUserData(static_cast<IR::ScalarReg>(8)) : ir.Imm32(8u);
        const IR::U32 lo_sum{ir.IAdd(lo, bytes)};
        // An unsigned sum smaller than one of its addends has wrapped, so this is the carry out of
        // the low half.
        const IR::U32 carry{ir.Select(ir.ILessThan(lo_sum, lo, false), ir.Imm32(1u), ir.Imm32(0u))};
        const IR::U32 hi_sum{ir.IAdd(ir.GetUserData(static_cast<IR::ScalarReg>(3)), carry)};
        const IR::Value address = ir.CompositeConstruct(lo_sum, hi_sum);
        IR::Inst* const read = p.Read(address, 1);
        p.Flatten();
        // The low half of the pointer must be the plain user-data register again, with the
        // addition moved out of it.
        EXPECT_EQ(read->Arg(0).InstRef()->Arg(0).InstRef()->GetOpcode(), Opcode::GetUserData);
        if (!dynamic) {
            EXPECT_EQ(read->Arg(1), IR::Value{3u}) << "one folded immediate";
        }
        EXPECT_EQ(p.Flat(read), dynamic ? 15u : 13u);
    }
}

// Tables the game unmapped after the compile: every walker load from them
// reads 0 on all threads at once, the walker keeps running, and the loads
// that fit one aligned qword become register clears for later runs.
TEST(WalkerFaults, NoAccessTableReadsZeroFromEightThreads) {
    std::vector<u32> inner{5, 6, 7};
    std::vector<u32> outer{0, 0, 9};
    outer[0] = static_cast<u32>(Address(inner.data()));
    outer[1] = static_cast<u32>(Address(inner.data()) >> 32);
    FlatProgram p;
    p.PointAt(2, outer.data());
    const IR::Value pointer = p.Pointer(2);
    IR::Inst* const lo = p.Read(pointer, 0);
    IR::Inst* const hi = p.Read(pointer, 1);
    p.Read(pointer, 2);
    IR::Inst* const nested = p.Read(p.ir.CompositeConstruct(IR::U32{IR::Value{lo}}, IR::U32{IR::Value{hi}}), 2);
    p.Flatten();
    // The readable tables come first: the compile-time run has to succeed and fill the slots
    // before the faults are tried.
    ASSERT_EQ(p.Flat(nested), 7u);
    const u32 size = p.b.info.srt_info.flattened_bufsize_dw;
    // 16 user-data dwords, three from the outer table and one from the inner table.
    ASSERT_EQ(size, 20u);

    void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The handlers go in only after the compile, so what they do here applies to later walker
    // runs.
    RuntimeFaults faults;
    const auto walker = p.b.info.srt_info.walker_func;
    const auto run = [&](const void* table) {
        // The fill value makes a slot that the walker skipped differ from one that it wrote as 0.
        // Each call has its own buffer, so threads share only the walker's code and the table.
        std::vector<u32> flat(size, 0xDEADBEEF);
        flat[2] = static_cast<u32>(Address(table));
        flat[3] = static_cast<u32>(Address(table) >> 32);
        walker(flat.data(), flat.data());
        return std::vector<u32>(flat.begin() + 16, flat.end());
    };
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread writes only its own element, so the results
    // need no lock.
    std::vector<std::vector<u32>> results(kThreads);
    std::latch start{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds every thread until all eight are ready, so that their faults in the same code
            // come as close together as possible.
            start.arrive_and_wait();
            results[t] = run(page);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        // The nested slot is 0 as well: both halves of the inner pointer read as 0, so the load
        // through it faults in its turn.
        EXPECT_EQ(results[t], std::vector<u32>(4, 0)) << "thread " << t;
    }
    const std::vector<std::string> lines = Disassemble(p.b.info);
    // A dword load is patched to clear r10d and a pointer load to clear rdi. The counts are lower
    // bounds because whether a load fits one aligned qword depends on where the code lies.
    EXPECT_GE(std::ranges::count(lines, std::string{"xor r10d, r10d"}), 1);
    EXPECT_GE(std::ranges::count(lines, std::string{"xor rdi, rdi"}), 1);
    EXPECT_TRUE(IsAcceptedWalkerCode(WalkerBytes(p.b.info), size)) << "patched code is stored as it is";
    // A patched load reads 0 from then on, even from a readable table.
    const std::vector<u32> again = run(outer.data());
    EXPECT_GE(std::ranges::count(again, 0u), 1);
    munmap(page, 4096);
}

// Bytes that the generator never emits are refused before they can run.
TEST(WalkerRegistration, ForeignCodeIsRefused) {
    // The smallest full walker, 14 bytes: save rdi, load a pointer, copy one dword to slot 16,
    // restore and return. The cases below change single bytes of it, so the offsets they use
    // depend on this layout.
    const std::vector<u8> good{0x57,                                     // push rdi
                               0x48, 0x8B, 0x7F, 0x08,                   // mov rdi, [rdi+8]
                               0x44, 0x8B, 0x17,                         // mov r10d, [rdi]
                               0x44, 0x89, 0x56, 0x40,                   // mov [rsi+0x40], r10d
                               0x5F,                                     // pop rdi
                               0xC3};                                    // ret
    // The unchanged code has to pass first; otherwise the refusals below would prove nothing about
    // the bytes that were changed.
    ASSERT_TRUE(IsAcceptedWalkerCode(good, 17));
    struct Case {
        const char* name;
        std::vector<u8> code;
        // 17 dwords are the 16 user-data registers and the one slot that the sample writes.
        u32 size = 17;
    };
    std::vector<Case> cases;
    // The code is unchanged, but slot 16 lies just outside a buffer of 16 dwords, so the check
    // depends on the size as well as on the bytes.
    cases.push_back({"store past the buffer", good, 16});
    std::vector<u8> to_guest = good;
    to_guest[9] = 0x89, to_guest[10] = 0x57, to_guest[11] = 0x40; // mov [rdi+0x40], r10d
    cases.push_back({"store into a table", to_guest});
    std::vector<u8> to_head = good;
    // Byte 8 is dword 2 of the buffer, below slot 16, where the walker's own input lies.
    to_head[11] = 0x08; // mov [rsi+8], r10d: the user data
    cases.push_back({"store into the user data", to_head});
    std::vector<u8> jump = good;
    // Inserted in front of the final ret, so the code still ends as expected and only the extra
    // instruction can cause the refusal.
    jump.insert(jump.end() - 1, {0xEB, 0x00}); // jmp +0
    cases.push_back({"branch", jump});
    std::vector<u8> call = good;
    call.insert(call.end() - 1, {0xFF, 0xD7}); // call rdi
    cases.push_back({"call", call});
    std::vector<u8> no_ret(good.begin(), good.end() - 1);
    cases.push_back({"no ret", no_ret});
    std::vector<u8> early_ret = good;
    // Placed right after the push, so the code would return with rdi still on the stack.
    early_ret.insert(early_ret.begin() + 1, 0xC3);
    cases.push_back({"ret before the end", early_ret});
    // Drops the leading push while the pop stays, so the pop would take the return address.
    std::vector<u8> unbalanced(good.begin() + 1, good.end());
    cases.push_back({"pop without push", unbalanced});
    std::vector<u8> other_base = good;
    // Only the base register of the table load changes, from rdi to rax, which the walker never
    // sets.
    other_base[6] = 0x8B, other_base[7] = 0x10; // mov r10d, [rax]
    cases.push_back({"load at another base", other_base});
    for (const Case& c : cases) {
        EXPECT_FALSE(IsAcceptedWalkerCode(c.code, c.size)) << c.name;
        // Registration has to apply the same check by itself and return null, since a caller may
        // pass stored bytes without testing them first.
        EXPECT_EQ(Shader::RegisterStoredWalkerCode(c.code.data(), c.code.size(), c.size), nullptr) << c.name;
    }
}

} // namespace
} // namespace PassTest
