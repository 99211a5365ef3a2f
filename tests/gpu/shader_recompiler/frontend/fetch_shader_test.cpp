// The fetch subroutine's parse, its per-thread cache and snapshots, and the
// translation of its call. Guest memory is an mmap'd region of this process;
// the fake runtime's fault handler stands in for the runtime's recovery. Its own
// program: it installs a SIGSEGV handler.
#include <cstring>
#include <vector>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../ir/compile_failure.h"
#include "fake_runtime.h"
#include "gcn_words.h"
#include "runtime_interface.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "translated_wave.h"

namespace {

using namespace Shader;
using namespace GcnWords;
using Gcn::FetchShaderData;
using Gcn::VertexAttribute;

struct GuestPages {
    explicit GuestPages(std::size_t pages_) : pages{pages_} {
        base = static_cast<u8*>(mmap(nullptr, size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~GuestPages() { munmap(base, size()); }
    std::size_t size() const { return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    u32* Words(std::size_t byte_offset = 0) { return reinterpret_cast<u32*>(base + byte_offset); }
    void Protect(int prot) { mprotect(base, size(), prot); }

    std::size_t pages;
    u8* base;
};

u64 Address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

class FetchShader : public testing::Test {
protected:
    void SetUp() override {
        sigaction(SIGSEGV, nullptr, &previous_segv);
        sigaction(SIGBUS, nullptr, &previous_bus);
        FakeRuntime::CatchGuardedFaults();
        runtime_disabled_optimizations = 0;
    }
    void TearDown() override {
        sigaction(SIGSEGV, &previous_segv, nullptr);
        sigaction(SIGBUS, &previous_bus, nullptr);
        runtime_disabled_optimizations = 0;
    }

    // Code at `code`, descriptor table at `table`, in user data 0..1 and 2..3.
    void Point(Info& info, const void* code, const void* table) {
        user_data = {static_cast<u32>(Address(code)), static_cast<u32>(Address(code) >> 32),
                     static_cast<u32>(Address(table)), static_cast<u32>(Address(table) >> 32)};
        info.user_data = user_data;
        info.has_fetch_shader = true;
        info.fetch_shader_sgpr = 0;
    }
    static void Put(u32* at, const std::vector<u32>& words) { std::memcpy(at, words.data(), words.size() * 4); }

    struct sigaction previous_segv{};
    struct sigaction previous_bus{};
    std::vector<u32> user_data;
};

// The subroutine of the three instructions: the descriptor from the table
// in SGPRs 2..3 at dword 4 into SGPRs 8..11, a format load into VGPRs 4..7
// indexed by VGPR 0 at byte offset 8, and the return.
std::vector<u32> ThreeInstructions() {
    return Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, 4),
                     mubuf(Opcode::BUFFER_LOAD_FORMAT_XYZW, {.vdata = 4, .vaddr = 0, .srsrc = 8, .offset = 8, .idxen = true}),
                     sop1(Opcode::S_SETPC_B64, 0, S(0))});
}

AmdGpu::Buffer Descriptor(u64 base, u32 data_format, u32 num_format) {
    AmdGpu::Buffer b{};
    b.base_address = base;
    b.dst_sel_x = 4;
    b.dst_sel_y = 5;
    b.dst_sel_z = 6;
    b.dst_sel_w = 7;
    b.data_format = data_format;
    b.num_format = num_format;
    return b;
}

TEST_F(FetchShader, ParsesTheSubroutinePattern) {
    GuestPages memory{1};
    Put(memory.Words(), ThreeInstructions());
    Info info;
    Point(info, memory.Words(), memory.Words(0x800));
    const std::optional<FetchShaderData> data = Gcn::ParseFetchShader(info);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->code_size, 16u);
    ASSERT_EQ(data->attributes.size(), 1u);
    EXPECT_EQ(data->attributes[0], (VertexAttribute{.semantic = 0, .dest_vgpr = 4, .num_components = 4, .sgpr_base = 2,
                                                    .dword_offset = 4, .index_vgpr = 0, .byte_offset = 8,
                                                    .data_format = 0, .number_format = 0}));
    EXPECT_EQ(data->vertex_offset_sgpr, 0xFF);

    GuestPages offsets{1};
    Put(offsets.Words(), Assemble({vop2(Opcode::V_ADD_I32, 0, S(6), 0), vop2(Opcode::V_ADD_I32, 3, S(7), 3),
                                   smrd(Opcode::S_LOAD_DWORDX4, 8, 2, 0),
                                   mtbuf(Opcode::TBUFFER_LOAD_FORMAT_XY, {.vdata = 8, .srsrc = 8, .dfmt = 5, .nfmt = 7}),
                                   sop1(Opcode::S_SETPC_B64, 0, S(0))}));
    Info typed;
    AmdGpu::Buffer table[1] = {Descriptor(0x1000, 14, 0)};
    Point(typed, offsets.Words(), table);
    const auto parsed = Gcn::ParseFetchShader(typed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->vertex_offset_sgpr, 6);
    EXPECT_EQ(parsed->instance_offset_sgpr, 7);
    ASSERT_EQ(parsed->attributes.size(), 1u);
    EXPECT_EQ(parsed->attributes[0].data_format, 5);
    EXPECT_EQ(parsed->attributes[0].number_format, 7);
    const AmdGpu::Buffer sharp = parsed->attributes[0].GetSharp(typed);
    EXPECT_EQ(sharp.data_format, 5u); // Format16_16
    EXPECT_EQ(sharp.num_format, 7u);  // Float
    EXPECT_EQ(sharp.base_address, 0x1000u);
}

TEST_F(FetchShader, CachesPerThread) {
    GuestPages memory{1};
    // Code of its own: a page at an address an earlier test used may still
    // be cached with other code.
    const auto subroutine = [](u32 offset) {
        return Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, 4),
                         mubuf(Opcode::BUFFER_LOAD_FORMAT_XYZW, {.vdata = 4, .srsrc = 8, .offset = offset}),
                         sop1(Opcode::S_SETPC_B64, 0, S(0))});
    };
    Put(memory.Words(), subroutine(9));
    Info info;
    Point(info, memory.Words(), memory.Words(0x800));
    const u64 before = Gcn::FetchShaderDecodeCount();
    ASSERT_TRUE(Gcn::ParseFetchShader(info));
    ASSERT_TRUE(Gcn::ParseFetchShader(info));
    EXPECT_EQ(Gcn::FetchShaderDecodeCount() - before, 1u);

    runtime_disabled_optimizations = 2;
    ASSERT_TRUE(Gcn::ParseFetchShader(info));
    EXPECT_EQ(Gcn::FetchShaderDecodeCount() - before, 2u);
    runtime_disabled_optimizations = 0;

    // Code rewritten at the same address is parsed again.
    Put(memory.Words(), subroutine(12));
    const auto changed = Gcn::ParseFetchShader(info);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->attributes[0].byte_offset, 12);
    EXPECT_EQ(Gcn::FetchShaderDecodeCount() - before, 3u);

    // Distinct subroutines of one S_SETPC_B64 each: the cache is emptied
    // exactly when a new entry would make it 4097.
    GuestPages many{5};
    const u32 setpc = Assemble({sop1(Opcode::S_SETPC_B64, 0, S(0))})[0];
    for (u32 i = 0; i < 4097; ++i) {
        many.Words()[i] = setpc;
    }
    Info each;
    u32 emptied = 0;
    for (u32 i = 0; i < 4097; ++i) {
        Point(each, many.Words() + i, nullptr);
        const std::size_t size = Gcn::FetchShaderCacheSize();
        ASSERT_TRUE(Gcn::ParseFetchShader(each));
        if (Gcn::FetchShaderCacheSize() < size) {
            ++emptied;
            EXPECT_EQ(size, 4096u);
            EXPECT_EQ(Gcn::FetchShaderCacheSize(), 1u);
        }
    }
    EXPECT_EQ(emptied, 1u);
}

TEST_F(FetchShader, SnapshotsReadNoGuestMemory) {
    GuestPages memory{1};
    Put(memory.Words(), ThreeInstructions());
    AmdGpu::Buffer* table = reinterpret_cast<AmdGpu::Buffer*>(memory.Words(0x800));
    table[1] = Descriptor(0x2000, 14, 7); // dword 4
    Info info;
    Point(info, memory.Words(), table);
    Gcn::FetchShaderSnapshot snapshot;
    snapshot.Capture(info);
    ASSERT_TRUE(snapshot.fetch_data);
    ASSERT_EQ(snapshot.sharps.size(), 1u);
    EXPECT_EQ(snapshot.sharps[0].base_address, 0x2008u);

    memory.Protect(PROT_NONE);
    runtime_disabled_optimizations = 2; // no cache either
    {
        Gcn::ScopedFetchShaderSnapshot scope{snapshot};
        const auto data = Gcn::ParseFetchShader(info);
        ASSERT_TRUE(data);
        EXPECT_EQ(*data, *snapshot.fetch_data);
        VertexAttribute other = data->attributes[0];
        other.byte_offset = 40; // not compared
        EXPECT_EQ(other.GetSharp(info).base_address, 0x2008u);
        other.dest_vgpr = 12;
        ExpectFails("fetch_shader.cpp", "GetSharp", "Unreachable code!\nFetch attribute missing from compiler snapshot",
                    [&] { (void)other.GetSharp(info); });
    }
    // Without the snapshot the unreadable code fails the compile, and the
    // process goes on.
    const CompileFailure failure = FailInCompile([&] { (void)Gcn::ParseFetchShader(info); });
    ASSERT_TRUE(failure.thrown);
    EXPECT_EQ(failure.what.rfind("Assertion Failed!\nFetch shader code at", 0), 0u) << failure.what;
}

TEST_F(FetchShader, BoundsAndRegisters) {
    GuestPages memory{2};
    // No return within 1024 instructions.
    for (u32 i = 0; i < 1100; ++i) {
        memory.Words()[i] = Assemble({sopp(Opcode::S_NOP)})[0];
    }
    Info info;
    Point(info, memory.Words(), nullptr);
    const CompileFailure endless = FailInCompile([&] { (void)Gcn::ParseFetchShader(info); });
    ASSERT_TRUE(endless.thrown);
    EXPECT_NE(endless.what.find("does not return within 1024 instructions"), std::string::npos) << endless.what;

    // A load into SGPRs past the register table.
    Put(memory.Words(), Assemble({smrd(Opcode::S_LOAD_DWORDX4, 104, 2, 0), sop1(Opcode::S_SETPC_B64, 0, S(0))}));
    const CompileFailure past = FailInCompile([&] { (void)Gcn::ParseFetchShader(info); });
    ASSERT_TRUE(past.thrown);
    EXPECT_EQ(past.what, "Assertion Failed!\nFetch shader loads into SGPR 104");
}

// What a draw preparation worker parses with registers that may be stale:
// every code the parse refuses gives nothing instead of a stop, and a
// descriptor that cannot be read gives nothing too.
TEST_F(FetchShader, TheWorkersParseFailsWithoutStopping) {
    GuestPages memory{2};
    Info info;
    Point(info, memory.Words(), nullptr);
    const auto refused = [&](const std::vector<u32>& code) {
        runtime_disabled_optimizations = 2; // no cached parse
        Put(memory.Words(), code);
        return !Gcn::TryParseFetchShader(info).has_value();
    };
    std::vector<u32> endless(1100, Assemble({sopp(Opcode::S_NOP)})[0]);
    EXPECT_TRUE(refused(endless)) << "no return within 1024 instructions";
    EXPECT_TRUE(refused(Assemble({smrd(Opcode::S_LOAD_DWORDX4, 104, 2, 0), sop1(Opcode::S_SETPC_B64, 0, S(0))})));
    EXPECT_TRUE(refused(Assemble({vop2(Opcode::V_ADD_I32, 5, S(6), 5), sop1(Opcode::S_SETPC_B64, 0, S(0))})))
        << "an offset added to a VGPR other than the indices";
    EXPECT_FALSE(refused(ThreeInstructions()));
    memory.Protect(PROT_NONE);
    EXPECT_FALSE(Gcn::TryParseFetchShader(info).has_value()) << "unreadable code";
    memory.Protect(PROT_READ | PROT_WRITE);
    Info short_user_data;
    Point(short_user_data, memory.Words(), nullptr);
    short_user_data.fetch_shader_sgpr = 3; // user data 3..4 of four
    EXPECT_FALSE(Gcn::TryParseFetchShader(short_user_data).has_value());

    // The descriptor table in a page without access.
    GuestPages table{1};
    Put(memory.Words(), ThreeInstructions());
    Point(info, memory.Words(), table.Words());
    const std::optional<FetchShaderData> data = Gcn::TryParseFetchShader(info);
    ASSERT_TRUE(data);
    EXPECT_TRUE(data->attributes[0].TryGetSharp(info).has_value());
    table.Protect(PROT_NONE);
    EXPECT_FALSE(data->attributes[0].TryGetSharp(info).has_value());
}

TEST_F(FetchShader, TheCallReadsTheHostInputs) {
    GuestPages memory{1};
    // Two components at VGPR 8 from a Format32_32 Unorm buffer; the
    // subroutine's address is in user data 0..1.
    Put(memory.Words(), Assemble({smrd(Opcode::S_LOAD_DWORDX4, 8, 2, 0),
                                  mubuf(Opcode::BUFFER_LOAD_FORMAT_XY, {.vdata = 8, .srsrc = 8, .idxen = true}),
                                  sop1(Opcode::S_SETPC_B64, 0, S(0))}));
    AmdGpu::Buffer* table = reinterpret_cast<AmdGpu::Buffer*>(memory.Words(0x800));
    table[0] = Descriptor(0x3000, 11, 0);
    TranslatedWave w;
    w.info.stage = HwStage::Vertex;
    w.info.l_stage = SwStage::Vertex;
    Point(w.info, memory.Words(), table);
    for (u32 k = 0; k < 4; ++k) {
        w.state.attributes[{static_cast<u64>(IR::Attribute::Param0), k}].fill(std::bit_cast<float>(0x80000000u >> k));
    }
    w.TranslateAndRun(Assemble({sop1(Opcode::S_SWAPPC_B64, 4, S(0))}));
    ASSERT_TRUE(w.translator.fetch_data);
    for (u32 k = 0; k < 4; ++k) {
        // Each component's bits as an unsigned integer over 2^32.
        EXPECT_EQ(Fl(w.state.vgpr[8 + k][0]), static_cast<float>(0x80000000u >> k) / 4294967296.0f) << k;
    }

    // Format10_10_10_2 reverses the selects; a one-component format reads x
    // for a select of w.
    table[0] = Descriptor(0x3000, 8, 7);
    TranslatedWave r;
    r.info.stage = HwStage::Vertex;
    r.info.l_stage = SwStage::Vertex;
    Point(r.info, memory.Words(), table);
    for (u32 k = 0; k < 4; ++k) {
        r.state.attributes[{static_cast<u64>(IR::Attribute::Param0), k}].fill(1.0f + static_cast<float>(k));
    }
    r.TranslateAndRun(Assemble({sop1(Opcode::S_SWAPPC_B64, 4, S(0))}));
    EXPECT_EQ(Fl(r.state.vgpr[8][0]), 4.0f);
    EXPECT_EQ(Fl(r.state.vgpr[11][0]), 1.0f);
}

} // namespace
