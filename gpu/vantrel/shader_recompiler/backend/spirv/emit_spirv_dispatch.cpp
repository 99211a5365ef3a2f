// The opcode dispatch: one case per opcode, generated from the opcode
// table, converting the instruction's arguments by the emitter's
// declaration (last to first) and storing the emitter's result. Also the
// module-level emitters and the stubs of opcodes that never arrive.
#include <bit>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/exception.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::Backend::SPIRV {

namespace {

// Turns one IR instruction into SPIR-V by calling the emitter named after its opcode. EmitInst
// selects the emitter, CallEmitter reads its signature to see whether it wants the instruction
// itself, and Invoke converts the arguments and makes the call. An id that comes back becomes the
// instruction's definition, which is how later uses find the value. Adding or changing an emitter
// parameter therefore changes how the IR argument is converted, with no other code to edit here.
// Phis are special: they are created before their operands are known and queued in the context.
template <typename F>
struct FuncTraits;

// Matches plain function pointers only. The primary template has no body, so anything else fails
// to compile.
template <typename R, typename... A>
struct FuncTraits<R (*)(A...)> {
    using Return = R;
    using Args = std::tuple<A...>;
    // Counts the context and the optional instruction too, which is why CallEmitter subtracts its
    // offset.
    static constexpr std::size_t NumArgs = sizeof...(A);
};

// The low 32 bits of an immediate, whatever its type.
u32 ImmediateU32(const IR::Value& arg) {
    switch (arg.Type()) {
    case IR::Type::U1:
        return arg.GetU1() ? 1 : 0;
    case IR::Type::U8:
        return arg.GetU8();
    case IR::Type::U16:
        return arg.GetU16();
    case IR::Type::U32:
        return arg.GetU32();
    case IR::Type::U64:
        return static_cast<u32>(arg.GetU64());
    case IR::Type::F32:
        // The bit pattern is kept, not the number: 1.0f becomes 0x3F800000.
        return std::bit_cast<u32>(arg.GetF32());
    default:
        return 0;
    }
}

// The emitter's parameter type alone picks the conversion. The auto return type drops references,
// so a value parameter comes back as a copy, which matches the decayed tuple in Invoke.
template <typename T>
auto Convert(EmitContext& ctx, const IR::Value& arg) {
    if constexpr (std::is_same_v<T, Id>) {
        return ctx.Def(arg);
    } else if constexpr (std::is_same_v<T, const IR::Value&>) {
        return arg;
    } else if constexpr (std::is_same_v<T, u32>) {
        return ImmediateU32(arg);
    } else if constexpr (std::is_same_v<T, bool>) {
        return arg.GetU1();
    } else if constexpr (std::is_same_v<T, IR::Attribute>) {
        return arg.GetAttribute();
    } else if constexpr (std::is_same_v<T, IR::Patch>) {
        return arg.GetPatch();
    } else if constexpr (std::is_same_v<T, IR::ScalarReg>) {
        return arg.GetScalarReg();
    } else {
        // The condition depends on T so that it fires only when this branch is instantiated, not
        // whenever the template is parsed.
        static_assert(!sizeof(T), "emitter parameter of no known kind");
    }
}

// The offset skips the leading parameters that are not IR arguments. With three arguments the
// tuple holds arguments 2, 1, 0, so get<n - 1 - I> for I = 0 reads slot 2, which is argument 0,
// and the call sees them in declared order.
template <auto func, std::size_t offset, std::size_t... I>
void Invoke(EmitContext& ctx, IR::Inst* inst, std::index_sequence<I...>) {
    using Traits = FuncTraits<decltype(func)>;
    constexpr std::size_t n = sizeof...(I);
    using Params = typename Traits::Args;
    // A braced list runs left to right: argument n - 1 is converted first,
    // so the constants of immediates are declared last argument first.
    [[maybe_unused]] const std::tuple<std::decay_t<std::tuple_element_t<offset + (n - 1 - I), Params>>...>
        reversed{Convert<std::tuple_element_t<offset + (n - 1 - I), Params>>(ctx, inst->Arg(n - 1 - I))...};
    const auto call = [&] {
        if constexpr (offset == 2) {
            return func(ctx, inst, std::get<n - 1 - I>(reversed)...);
        } else {
            return func(ctx, std::get<n - 1 - I>(reversed)...);
        }
    };
    if constexpr (std::is_same_v<typename Traits::Return, Id>) {
        // Emitters that return void leave the definition untouched.
        inst->SetDefinition(call().value);
    } else {
        call();
    }
}

template <auto func>
void CallEmitter(EmitContext& ctx, IR::Inst* inst) {
    using Traits = FuncTraits<decltype(func)>;
    constexpr bool has_inst = [] {
        // A one-element tuple has no element 1, so the count must be tested in a discarded branch
        // before the type is named.
        if constexpr (Traits::NumArgs >= 2) {
            return std::is_same_v<std::tuple_element_t<1, typename Traits::Args>, IR::Inst*>;
        } else {
            return false;
        }
    }();
    constexpr std::size_t offset = has_inst ? 2 : 1;
    // EmitFPAdd32 has four parameters with the instruction second, so the offset is 2 and two
    // arguments are converted. EmitFPAbs32 has two and no instruction, so the offset is 1 and one
    // is converted.
    Invoke<func, offset>(ctx, inst, std::make_index_sequence<Traits::NumArgs - offset>{});
}

} // namespace

void EmitInst(EmitContext& ctx, IR::Inst* inst) {
    // A failed check names the IR instruction it failed on.
    try {
        switch (inst->GetOpcode()) {
#define OPCODE(name, ...)                   \
    case IR::Opcode::name:                  \
        return CallEmitter<&Emit##name>(ctx, inst);
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
        }
        // Each case returns, so this is reached only by an opcode value outside the table.
        UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(inst->GetOpcode()));
    } catch (const CompileError& error) {
        // The opcode is printed by name only when it lies inside the table; otherwise its number
        // is shown.
        const auto op = static_cast<u32>(inst->GetOpcode());
        throw CompileError(op < IR::NumOpcodes ? fmt::format("{}\n(emitting {})", error.what(), inst->GetOpcode())
                                               : fmt::format("{}\n(emitting opcode {})", error.what(), op));
    }
}

// A phi in a loop may use values emitted after it, so no argument is looked up here; only the type
// and the parent blocks are fixed. A type without a case is refused.
Id EmitPhi(EmitContext& ctx, IR::Inst* inst) {
    Id type;
    switch (inst->Type()) {
    case IR::Type::U1:
        type = ctx.U1[1];
        break;
    case IR::Type::U32:
        type = ctx.U32[1];
        break;
    case IR::Type::U64:
        type = ctx.U64;
        break;
    case IR::Type::F32:
        type = ctx.F32[1];
        break;
    case IR::Type::U32x2:
        type = ctx.U32[2];
        break;
    case IR::Type::U32x3:
        type = ctx.U32[3];
        break;
    case IR::Type::U32x4:
        type = ctx.U32[4];
        break;
    default:
        UNREACHABLE_MSG("Phi node type {}", inst->Type());
    }
    std::vector<Id> parents;
    for (std::size_t k = 0; k < inst->NumArgs(); ++k) {
        // Block ids are copied at this point, so each parent block must have its definition before
        // the phi is emitted.
        parents.push_back(Id{inst->PhiBlock(k)->definition});
    }
    // The queued instruction still holds the argument values that the deferred phi lacks.
    ctx.phi_insts.push_back(inst);
    return ctx.DeferredOpPhi(type, parents);
}

void EmitVoid(EmitContext&) {}

// The argument's own id: it must be emitted already.
static Id Identity(EmitContext& ctx, const IR::Value& value) {
    const Id id = ctx.Def(value);
    ASSERT_MSG(id, "Forward identity declaration");
    return id;
}

// Emits no instruction. The argument's id is returned and stored as this instruction's definition,
// so both share one id.
Id EmitConditionRef(EmitContext& ctx, const IR::Value& value) {
    return Identity(ctx, value);
}

Id EmitGetPcLo(EmitContext& ctx, const IR::Value& value) {
    return Identity(ctx, value);
}

// These take the context alone, so Invoke converts no argument before the failure is raised.
#define KW_SPV_UNREACHABLE_REGISTER(name)             \
    void Emit##name(EmitContext&) {                  \
        UNREACHABLE_MSG("Unreachable instruction");  \
    }
// Registers and goto variables: SSA construction removes them.
KW_SPV_UNREACHABLE_REGISTER(GetScalarRegister)
KW_SPV_UNREACHABLE_REGISTER(SetScalarRegister)
KW_SPV_UNREACHABLE_REGISTER(GetVectorRegister)
KW_SPV_UNREACHABLE_REGISTER(SetVectorRegister)
KW_SPV_UNREACHABLE_REGISTER(GetVirtualRegister)
KW_SPV_UNREACHABLE_REGISTER(SetVirtualRegister)
KW_SPV_UNREACHABLE_REGISTER(GetGotoVariable)
KW_SPV_UNREACHABLE_REGISTER(SetGotoVariable)
KW_SPV_UNREACHABLE_REGISTER(GetScc)
KW_SPV_UNREACHABLE_REGISTER(GetExec)
KW_SPV_UNREACHABLE_REGISTER(GetVcc)
KW_SPV_UNREACHABLE_REGISTER(GetVccLo)
KW_SPV_UNREACHABLE_REGISTER(GetVccHi)
KW_SPV_UNREACHABLE_REGISTER(GetM0)
KW_SPV_UNREACHABLE_REGISTER(SetScc)
KW_SPV_UNREACHABLE_REGISTER(SetExec)
KW_SPV_UNREACHABLE_REGISTER(SetVcc)
KW_SPV_UNREACHABLE_REGISTER(SetVccLo)
KW_SPV_UNREACHABLE_REGISTER(SetVccHi)
KW_SPV_UNREACHABLE_REGISTER(SetM0)
#undef KW_SPV_UNREACHABLE_REGISTER

#define SPV_PENDING(name)                                                              \
    void Emit##name(EmitContext&) {                                                    \
        UNREACHABLE_MSG("Invalid opcode {}", static_cast<u32>(IR::Opcode::name));     \
    }
#include "shader_recompiler/backend/spirv/emit_spirv_pending.inc"
#undef SPV_PENDING

} // namespace Shader::Backend::SPIRV
