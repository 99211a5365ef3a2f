// A small SPIR-V module builder: ids, the sections of the logical layout,
// deduplicated capabilities, extensions, types and constants, extended
// instruction sets imported on first use, functions with their variables at
// the start of the first block, and phis whose operands are filled in after
// the body. Every section stays appendable while function code is emitted;
// Assemble() writes them in the order the SPIR-V specification requires.
// The same calls always give the same words: shader dumps and the disk store
// compare modules byte for byte.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <spirv/unified1/AMD_gcn_shader.h>
#include <spirv/unified1/AMD_shader_explicit_vertex_parameter.h>
#include <spirv/unified1/AMD_shader_trinary_minmax.h>
#include <spirv/unified1/GLSL.std.450.h>
#include <spirv/unified1/spirv.hpp11>

#include "common/types.h"

namespace Shader::Backend::SPIRV::Asm {

// A result id; 0 means none.
struct Id {
    u32 value = 0;
    [[nodiscard]] constexpr explicit operator bool() const noexcept { return value != 0; }
    friend constexpr bool operator==(Id, Id) noexcept = default;
    friend constexpr auto operator<=>(Id, Id) noexcept = default;
};

// The operand words of one instruction, without its header word. Almost
// every instruction fits in place, so building one does not allocate.
class Operands {
public:
    using Words = boost::container::small_vector<u32, 14>;

    Operands& Add(Id id) {
        words.push_back(id.value);
        return *this;
    }
    Operands& Add(u32 literal) {
        words.push_back(literal);
        return *this;
    }
    template <typename E>
        requires std::is_enum_v<E>
    Operands& Add(E value) {
        words.push_back(static_cast<u32>(value));
        return *this;
    }
    // A nul-terminated UTF-8 literal, padded to a whole word.
    Operands& Add(std::string_view text);
    Operands& Add(const char* text) { return Add(std::string_view{text}); }
    Operands& Add(const std::string& text) { return Add(std::string_view{text}); }
    Operands& Add(std::span<const Id> ids) {
        for (const Id id : ids) {
            words.push_back(id.value);
        }
        return *this;
    }
    Operands& Add(const std::vector<Id>& ids) { return Add(std::span<const Id>{ids}); }
    Operands& Add(std::span<const u32> literals) {
        words.insert(words.end(), literals.begin(), literals.end());
        return *this;
    }
    Operands& Add(const std::vector<u32>& literals) { return Add(std::span<const u32>{literals}); }
    Operands& Add(const Words& literals) { return Add(std::span<const u32>{literals.data(), literals.size()}); }

    template <typename... Args>
    static Operands Of(const Args&... args) {
        Operands operands;
        (operands.Add(args), ...);
        return operands;
    }

    Words words;
};

// Optional image operands: a mask and its ids in the order of the mask bits.
struct ImageOperands {
    spv::ImageOperandsMask mask = spv::ImageOperandsMask::MaskNone;
    std::vector<Id> ids;

    ImageOperands& Add(spv::ImageOperandsMask bit, Id id) {
        mask = mask | bit;
        ids.push_back(id);
        return *this;
    }
    ImageOperands& Add(spv::ImageOperandsMask bit, Id first, Id second) {
        mask = mask | bit;
        ids.push_back(first);
        ids.push_back(second);
        return *this;
    }
};

class Module {
public:
    // `version` is the header's version word, 0x00010600 for SPIR-V 1.6.
    explicit Module(u32 version = 0x00010600);
    virtual ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // The whole module: header, then the sections in logical-layout order.
    [[nodiscard]] std::vector<u32> Assemble() const;
    // Highest id handed out + 1.
    [[nodiscard]] u32 Bound() const noexcept { return next_id; }
    [[nodiscard]] u32 Version() const noexcept { return version; }

    // Module-level declarations.
    void AddCapability(spv::Capability capability);
    void AddExtension(std::string_view name);
    [[nodiscard]] bool HasCapability(spv::Capability capability) const noexcept;
    [[nodiscard]] bool HasExtension(std::string_view name) const noexcept;
    // The set's id, imported with OpExtInstImport on first use.
    Id ImportExtInst(std::string_view name);
    Id GetGLSLstd450() { return ImportExtInst("GLSL.std.450"); }
    void SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory);
    void AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                       std::span<const Id> interfaces);
    template <typename... Literals>
    void AddExecutionMode(Id function, spv::ExecutionMode mode, Literals... literals) {
        Emit(exec_modes, spv::Op::OpExecutionMode, Operands::Of(function, mode, static_cast<u32>(literals)...));
    }
    void AddExecutionModeId(Id function, spv::ExecutionMode mode, std::span<const Id> ids);

    // Debug information and annotations; each returns its target.
    Id String(std::string_view text);
    Id Name(Id target, std::string_view name);
    Id MemberName(Id type, u32 member, std::string_view name);
    template <typename... Literals>
    Id Decorate(Id target, spv::Decoration decoration, Literals... literals) {
        Emit(annotations, spv::Op::OpDecorate, Operands::Of(target, decoration, static_cast<u32>(literals)...));
        return target;
    }
    template <typename... Literals>
    Id MemberDecorate(Id type, u32 member, spv::Decoration decoration, Literals... literals) {
        Emit(annotations, spv::Op::OpMemberDecorate,
             Operands::Of(type, member, decoration, static_cast<u32>(literals)...));
        return type;
    }

    // Types: asking twice for the same type gives the same id.
    Id TypeVoid();
    Id TypeBool();
    Id TypeInt(u32 width, bool is_signed);
    Id TypeSInt(u32 width) { return TypeInt(width, true); }
    Id TypeUInt(u32 width) { return TypeInt(width, false); }
    Id TypeFloat(u32 width);
    Id TypeVector(Id component, u32 count);
    Id TypeArray(Id element, Id length);
    Id TypeRuntimeArray(Id element);
    Id TypeStruct(std::span<const Id> members);
    template <typename... Members>
    Id TypeStruct(Members... members) {
        const Id list[]{members...};
        return TypeStruct(std::span<const Id>{list});
    }
    Id TypePointer(spv::StorageClass storage, Id type);
    Id TypeFunction(Id result, std::span<const Id> parameters = {});
    template <typename... Params>
    Id TypeFunction(Id result, Id first, Params... rest) {
        const Id list[]{first, rest...};
        return TypeFunction(result, std::span<const Id>{list});
    }
    Id TypeImage(Id sampled_type, spv::Dim dim, u32 depth, bool arrayed, bool multisampled, u32 sampled,
                 spv::ImageFormat format);
    Id TypeSampler();
    Id TypeSampledImage(Id image);

    // Constants, deduplicated by type and value. An integer or float
    // constant takes one word up to 32 bits and two words for 64 bits; the
    // value's bits are truncated to the type's width.
    Id ConstantTrue(Id bool_type);
    Id ConstantFalse(Id bool_type);
    Id ConstantBits(Id type, u32 width, u64 bits);
    Id ConstantComposite(Id type, std::span<const Id> constituents);
    template <typename... Constituents>
    Id ConstantComposite(Id type, Id first, Constituents... rest) {
        const Id list[]{first, rest...};
        return ConstantComposite(type, std::span<const Id>{list});
    }
    Id ConstantNull(Id type);
    // Integers and floats of 8 to 64 bits; the width is that of T.
    template <typename T>
        requires std::is_arithmetic_v<T>
    Id Constant(Id type, T value) {
        u64 bits = 0;
        if constexpr (std::is_integral_v<T>) {
            // Narrow signed values are sign-extended into their word, as
            // SPIR-V asks of signed types narrower than 32 bits.
            bits = static_cast<u64>(static_cast<std::conditional_t<std::is_signed_v<T>, s64, u64>>(value));
        } else {
            std::memcpy(&bits, &value, sizeof(T));
        }
        return ConstantBits(type, sizeof(T) < 4 ? 32 : static_cast<u32>(sizeof(T) * 8), bits);
    }
    // An undefined value of a type, one per type.
    Id OpUndef(Id type);

    // Variables. A function variable goes to the start of the current
    // function's first block, wherever it is declared from.
    Id AddGlobalVariable(Id pointer_type, spv::StorageClass storage, Id initializer = {});
    Id AddLocalVariable(Id pointer_type, spv::StorageClass storage = spv::StorageClass::Function,
                        Id initializer = {});

    // Functions and control flow.
    Id OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type);
    Id OpFunctionParameter(Id type);
    void OpFunctionEnd();
    // A label id allocated now and placed later with AddLabel.
    Id OpLabel() { return AllocateId(); }
    Id AddLabel(Id label);
    Id AddLabel() { return AddLabel(OpLabel()); }
    void OpSelectionMerge(Id merge, spv::SelectionControlMask control);
    void OpLoopMerge(Id merge, Id continue_target, spv::LoopControlMask control);
    void OpBranch(Id target);
    void OpBranchConditional(Id condition, Id true_label, Id false_label);
    void OpReturn();
    void OpReturnValue(Id value);
    void OpUnreachable();
    void OpKill();
    Id OpFunctionCall(Id result_type, Id function, std::span<const Id> arguments = {});
    template <typename... Args>
    Id OpFunctionCall(Id result_type, Id function, Id first, Args... rest) {
        const Id list[]{first, rest...};
        return OpFunctionCall(result_type, function, std::span<const Id>{list});
    }
    // Pairs of (value, parent label).
    Id OpPhi(Id result_type, std::span<const Id> pairs);
    template <typename... Pairs>
    Id OpPhi(Id result_type, Id value, Id parent, Pairs... rest) {
        const Id list[]{value, parent, rest...};
        return OpPhi(result_type, std::span<const Id>{list});
    }
    // A phi over `parents` whose values are left open until PatchDeferredPhi.
    Id DeferredOpPhi(Id result_type, std::span<const Id> parents);
    // For every open pair, in emission order (phi by phi, pair by pair),
    // asks for the value of pair `index`; the callback may also replace the
    // recorded parent label. Open pairs are closed by the call.
    void PatchDeferredPhi(const std::function<Id(std::size_t index, Id& parent)>& resolve);

    // Any instruction: with a result of `result_type`, or without a result.
    template <typename... Args>
    Id Inst(spv::Op op, Id result_type, const Args&... args) {
        return EmitResult(op, result_type, Operands::Of(args...));
    }
    template <typename... Args>
    void InstVoid(spv::Op op, const Args&... args) {
        Emit(code, op, Operands::Of(args...));
    }
    // An extended instruction of an imported set.
    template <typename... Args>
    Id OpExtInst(Id result_type, Id set, u32 instruction, const Args&... args) {
        return EmitResult(spv::Op::OpExtInst, result_type, Operands::Of(set, instruction, args...));
    }

    // Memory.
    Id OpLoad(Id result_type, Id pointer);
    Id OpLoad(Id result_type, Id pointer, spv::MemoryAccessMask access, std::span<const u32> literals = {});
    void OpStore(Id pointer, Id object);
    void OpStore(Id pointer, Id object, spv::MemoryAccessMask access, std::span<const u32> literals = {});
    Id OpAccessChain(Id result_type, Id base, std::span<const Id> indices);
    template <typename... Indices>
    Id OpAccessChain(Id result_type, Id base, Id first, Indices... rest) {
        const Id list[]{first, rest...};
        return OpAccessChain(result_type, base, std::span<const Id>{list});
    }

    // Composites.
    Id OpCompositeConstruct(Id result_type, std::span<const Id> constituents);
    template <typename... Constituents>
    Id OpCompositeConstruct(Id result_type, Id first, Constituents... rest) {
        const Id list[]{first, rest...};
        return OpCompositeConstruct(result_type, std::span<const Id>{list});
    }
    template <typename... Indices>
    Id OpCompositeExtract(Id result_type, Id composite, Indices... indices) {
        return Inst(spv::Op::OpCompositeExtract, result_type, composite, static_cast<u32>(indices)...);
    }
    template <typename... Indices>
    Id OpCompositeInsert(Id result_type, Id object, Id composite, Indices... indices) {
        return Inst(spv::Op::OpCompositeInsert, result_type, object, composite, static_cast<u32>(indices)...);
    }
    template <typename... Components>
    Id OpVectorShuffle(Id result_type, Id first, Id second, Components... components) {
        return Inst(spv::Op::OpVectorShuffle, result_type, first, second, static_cast<u32>(components)...);
    }

    // Images: the optional operands go last, as SPIR-V lays them out.
    Id ImageInst(spv::Op op, Id result_type, std::span<const Id> fixed, const ImageOperands& operands = {});
    void OpImageWrite(Id image, Id coordinate, Id texel, const ImageOperands& operands = {});

    // Geometry, barriers and the rest of the fixed-form instructions.
    void OpEmitVertex() { InstVoid(spv::Op::OpEmitVertex); }
    void OpEndPrimitive() { InstVoid(spv::Op::OpEndPrimitive); }
    void OpDemoteToHelperInvocation() { InstVoid(spv::Op::OpDemoteToHelperInvocation); }
    void OpControlBarrier(Id execution, Id memory, Id semantics) {
        InstVoid(spv::Op::OpControlBarrier, execution, memory, semantics);
    }
    void OpMemoryBarrier(Id memory, Id semantics) { InstVoid(spv::Op::OpMemoryBarrier, memory, semantics); }
    Id OpReadClockKHR(Id result_type, Id scope) { return Inst(spv::Op::OpReadClockKHR, result_type, scope); }

// Instruction helpers generated from the op lists: a result type and then
// the operands as ids.
#define SPV_ASM_OP1(name) \
    Id Op##name(Id result_type, Id a) { return Inst(spv::Op::Op##name, result_type, a); }
#define SPV_ASM_OP2(name) \
    Id Op##name(Id result_type, Id a, Id b) { return Inst(spv::Op::Op##name, result_type, a, b); }
#define SPV_ASM_OP3(name) \
    Id Op##name(Id result_type, Id a, Id b, Id c) { return Inst(spv::Op::Op##name, result_type, a, b, c); }
#define SPV_ASM_OP4(name)                                         \
    Id Op##name(Id result_type, Id a, Id b, Id c, Id d) {         \
        return Inst(spv::Op::Op##name, result_type, a, b, c, d);  \
    }
#define SPV_ASM_OP5(name)                                              \
    Id Op##name(Id result_type, Id a, Id b, Id c, Id d, Id e) {        \
        return Inst(spv::Op::Op##name, result_type, a, b, c, d, e);    \
    }
#define SPV_ASM_OP6(name)                                                 \
    Id Op##name(Id result_type, Id a, Id b, Id c, Id d, Id e, Id f) {     \
        return Inst(spv::Op::Op##name, result_type, a, b, c, d, e, f);    \
    }
#define SPV_ASM_OP(name, arity) SPV_ASM_OP##arity(name)
#include "shader_recompiler/backend/spirv/module/spirv_ops.inc"
#undef SPV_ASM_OP

// Extended instructions with typed wrappers; each imports its set on first
// use (and declares the extension a vendor set needs).
#define SPV_ASM_EXT1(set, name, number) \
    Id Op##name(Id result_type, Id a) { return OpExtInst(result_type, Set##set(), number, a); }
#define SPV_ASM_EXT2(set, name, number) \
    Id Op##name(Id result_type, Id a, Id b) { return OpExtInst(result_type, Set##set(), number, a, b); }
#define SPV_ASM_EXT3(set, name, number)                                                  \
    Id Op##name(Id result_type, Id a, Id b, Id c) {                                      \
        return OpExtInst(result_type, Set##set(), number, a, b, c);                      \
    }
#define SPV_ASM_EXT(set, name, number, arity) SPV_ASM_EXT##arity(set, name, number)
#include "shader_recompiler/backend/spirv/module/spirv_ext_ops.inc"
#undef SPV_ASM_EXT
#undef SPV_ASM_EXT1
#undef SPV_ASM_EXT2
#undef SPV_ASM_EXT3
#undef SPV_ASM_OP1
#undef SPV_ASM_OP2
#undef SPV_ASM_OP3
#undef SPV_ASM_OP4
#undef SPV_ASM_OP5
#undef SPV_ASM_OP6

    // NonSemantic.DebugPrintf: a format string and its values.
    void OpDebugPrintf(Id format, std::span<const Id> values);

    // The word offset in the code section where the next instruction goes.
    [[nodiscard]] std::size_t CodeSize() const noexcept { return code.size(); }

protected:
    Id AllocateId() { return Id{next_id++}; }

private:
    struct FunctionRecord {
        // Code offset just after the first OpLabel; npos until it is placed.
        std::size_t first_block_body = static_cast<std::size_t>(-1);
        std::vector<u32> variables;
    };
    struct DeferredPhi {
        // Code offset of the phi's first (value, parent) pair.
        std::size_t pairs_at;
        std::size_t count;
    };

    Id SetGLSL() { return GetGLSLstd450(); }
    Id SetTrinaryMinMax();
    Id SetGcnShader();
    Id SetExplicitVertexParameter();

    static void Emit(std::vector<u32>& section, spv::Op op, const Operands& operands);
    Id EmitResult(spv::Op op, Id result_type, const Operands& operands);
    // A type or constant: looked up by opcode and operands, declared once.
    // Constants have a result type, their first operand.
    Id Declare(spv::Op op, const Operands& operands, bool has_type = false);

    u32 version;
    u32 next_id = 1;
    std::vector<spv::Capability> capabilities;
    std::vector<std::string> extensions;
    std::vector<std::pair<std::string, Id>> ext_imports;
    std::vector<u32> memory_model;
    std::vector<u32> entry_points;
    std::vector<u32> exec_modes;
    std::vector<u32> debug_strings;
    std::vector<u32> debug_names;
    std::vector<u32> annotations;
    std::vector<u32> globals;
    std::vector<u32> code;
    std::map<std::vector<u32>, Id> declared;
    std::vector<FunctionRecord> functions;
    std::vector<DeferredPhi> deferred_phis;
};

} // namespace Shader::Backend::SPIRV::Asm
