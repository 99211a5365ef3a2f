// Programs of one block for the stage passes that run before the resource
// passes: raw buffer accesses as the front end builds them, guest memory the
// compile reads, and the instructions a pass left.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <vector>

#include "../compile_failure.h"
#include "fake_runtime.h"
#include "pass_fixture.h"

namespace StagePass {

namespace IR = Shader::IR;
using IR::Opcode;

// Addressing bits of the front end's buffer flags: 0 index enable, 2-13 the
// immediate offset, 14 SLC, 15 GLC.
inline IR::BufferInstInfo BufferFlags(u32 offset, bool ring = true, bool idxen = false) {
    IR::BufferInstInfo info;
    info.raw = u64{idxen} | (u64{offset} << 2) | (ring ? (u64{1} << 14) | (u64{1} << 15) : 0);
    return info;
}

struct OneBlock {
    explicit OneBlock(Shader::HwStage hw, Shader::SwStage sw) : runtime_info{hw} {
        b.info.stage = hw;
        b.info.l_stage = sw;
        runtime_info.l_stage = sw;
        block = b.NewBlock();
        ir = IR::IREmitter{*block};
        b.Code(block);
        b.Return();
    }
    void Seal() { b.Seal(); }

    IR::Value Handle() {
        return ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg{8}), ir.GetUserData(IR::ScalarReg{9}),
                                     ir.GetUserData(IR::ScalarReg{10}), ir.GetUserData(IR::ScalarReg{11}));
    }
    IR::Value Address(const IR::U32& index, const IR::U32& offset, const IR::U32& soffset) {
        return ir.CompositeConstruct(index, offset, soffset);
    }

    // Live instructions of `op`, in order.
    std::vector<IR::Inst*> Insts(Opcode op) const {
        std::vector<IR::Inst*> found;
        for (IR::Block* const each : b.program.blocks) {
            for (IR::Inst& inst : *each) {
                if (inst.GetOpcode() == op) {
                    found.push_back(&inst);
                }
            }
        }
        return found;
    }

    PassTest::ProgramBuilder b;
    IR::Block* block;
    IR::IREmitter ir;
    Shader::RuntimeInfo runtime_info;
};

// (attribute, component) of each SetAttribute, with its value argument.
struct AttributeWrite {
    IR::Attribute attribute;
    u32 component;
    IR::Value value;
};
inline std::vector<AttributeWrite> AttributeWrites(const OneBlock& s) {
    std::vector<AttributeWrite> writes;
    for (IR::Inst* inst : s.Insts(Opcode::SetAttribute)) {
        writes.push_back({inst->Arg(0).GetAttribute(), inst->Arg(2).GetU32(), inst->Arg(1)});
    }
    return writes;
}

// Pages below 2^40, where guest buffer addresses lie; the fake runtime's
// handler turns a fault in a guarded read into a failed read.
struct GuestPages {
    GuestPages() {
        base = static_cast<u32*>(FakeRuntime::MapLowPages(Size()));
        sigaction(SIGSEGV, nullptr, &previous_segv);
        sigaction(SIGBUS, nullptr, &previous_bus);
        FakeRuntime::CatchGuardedFaults();
    }
    ~GuestPages() {
        sigaction(SIGSEGV, &previous_segv, nullptr);
        sigaction(SIGBUS, &previous_bus, nullptr);
        if (base != nullptr) {
            munmap(base, Size());
        }
    }
    static std::size_t Size() { return 2 * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
    u64 Address(std::size_t dword) const { return reinterpret_cast<u64>(base + dword); }
    // The second page becomes unreadable.
    u64 Unreadable() {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        mprotect(reinterpret_cast<u8*>(base) + page, page, PROT_NONE);
        return reinterpret_cast<u64>(base) + page;
    }

    u32* base = nullptr;
    struct sigaction previous_segv {};
    struct sigaction previous_bus {};
};

} // namespace StagePass
