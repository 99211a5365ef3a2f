// A translator over one IR block for tests, and a printed form of what a
// block writes to registers.
#pragma once

#include <string>
#include <vector>

#include <fmt/format.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/pools.h"

// Holds what a translator needs for one block. The pools own the storage that block points into,
// so they must outlive it and must be declared before it. TranslatedWave derives from this struct
// and changes the profile and runtime info after its translator is built, but before it
// translates.
struct TranslatorFixture {
    Shader::Pools pools;
    Shader::Info info;
    Shader::RuntimeInfo runtime_info;
    Shader::Profile profile;
    // Member initialisers run in declaration order, so pools already exists when this one takes a
    // block from it.
    Shader::IR::Block* block = pools.block_pool.Create(pools.inst_pool);

    // The only instruction of `words`, decoded.
    static Shader::Gcn::GcnInst Decode(const std::vector<u32>& words) {
        Shader::Gcn::GcnDecodeContext decoder;
        Shader::Gcn::GcnCodeSlice slice{words};
        return decoder.decodeInstruction(slice);
    }

    // Gathers pointers to the block's instructions in block order, the form the evaluator's Run
    // takes. It is a snapshot: instructions emitted after the call are not in it.
    std::vector<Shader::IR::Inst*> Insts() const {
        std::vector<Shader::IR::Inst*> insts;
        for (Shader::IR::Inst& inst : *block) {
            insts.push_back(&inst);
        }
        return insts;
    }
};

// "ISub32(VertexId.0, BaseVertex.0)"-like text of a value.
inline std::string Describe(const Shader::IR::Value& value) {
    using namespace Shader::IR;
    // Immediates print as bare values, so 2 as U32 gives "2" and 1.0 as F32 gives "1f". Types
    // without a case print only their type name.
    if (value.IsImmediate()) {
        switch (value.Type()) {
        case Type::U1:
            return value.GetU1() ? "true" : "false";
        case Type::U32:
            return fmt::format("{}", value.GetU32());
        case Type::F32:
            return fmt::format("{}f", value.GetF32());
        case Type::ScalarReg:
            return fmt::format("{}", value.GetScalarReg());
        default:
            return fmt::format("{}", value.Type());
        }
    }
    const Inst* inst = value.InstRef();
    const Opcode op = inst->GetOpcode();
    // These two reads shrink to attribute and component, as in "VertexId.0". GetAttributeU1 takes
    // the general form below and prints "GetAttributeU1(IsFrontFace, 0)".
    if (op == Opcode::GetAttribute || op == Opcode::GetAttributeU32) {
        return fmt::format("{}.{}", inst->Arg(0).GetAttribute(), inst->Arg(1).GetU32());
    }
    std::string text = fmt::format("{}(", NameOf(op));
    for (std::size_t i = 0; i < inst->NumArgs(); ++i) {
        // Attribute operands are named here because Describe would print only their type. The
        // other operands recurse, so the text is the whole expression tree.
        text += (i ? ", " : "") + (inst->Arg(i).Type() == Type::Attribute
                                       ? fmt::format("{}", inst->Arg(i).GetAttribute())
                                       : Describe(inst->Arg(i)));
    }
    return text + ")";
}

// The register writes of `block` in order: "v0=..." and "s3=...".
inline std::vector<std::string> RegisterWrites(const Shader::IR::Block& block) {
    using namespace Shader::IR;
    std::vector<std::string> writes;
    for (const Inst& inst : block) {
        // Instructions other than the two register writes are skipped, so an index into the result
        // counts writes, not instructions.
        if (inst.GetOpcode() == Opcode::SetVectorRegister) {
            writes.push_back(fmt::format("v{}={}", static_cast<u32>(inst.Arg(0).GetVectorReg()), Describe(inst.Arg(1))));
        } else if (inst.GetOpcode() == Opcode::SetScalarRegister) {
            writes.push_back(fmt::format("s{}={}", static_cast<u32>(inst.Arg(0).GetScalarReg()), Describe(inst.Arg(1))));
        }
    }
    return writes;
}
