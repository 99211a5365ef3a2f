// The module's sections, ids, deduplication, deferred phis and assembly.
#include "shader_recompiler/backend/spirv/module/spirv_module.h"

#include <algorithm>

#include "common/assert.h"

namespace Shader::Backend::SPIRV::Asm {

namespace {

// Builds a SPIR-V binary in separate vectors, so declarations can still be added while function
// code is being emitted. Ids come from one counter, and types and constants are looked up before a
// new one is spent. Function bodies go to the code section, but their variables are held aside per
// function. Assemble() writes the header, joins the sections and splices the variables in. Phis
// opened by DeferredOpPhi must be patched before that, as their value words are zero until then.
constexpr u32 Magic = 0x07230203;
// No registered generator: the tool id and its version are 0.
constexpr u32 Generator = 0;
// Instructions hold at most 65535 words (the header's word count field).
constexpr std::size_t MaxWords = 0xFFFF;

} // namespace

// The division rounds down and one word is added, so there is a zero byte after the text: "abc"
// takes one word, "main" takes two, the second all zero.
Operands& Operands::Add(std::string_view text) {
    const std::size_t first = words.size();
    // Room for the text and its nul terminator.
    words.resize(first + text.size() / 4 + 1, 0);
    // SPIR-V wants the first character in the lowest-order byte, which a plain byte copy gives on
    // a little-endian host.
    std::memcpy(words.data() + first, text.data(), text.size());
    return *this;
}

Module::Module(u32 version_) : version{version_} {}

Module::~Module() = default;

void Module::Emit(std::vector<u32>& section, spv::Op op, const Operands& operands) {
    // The word count includes the header word itself.
    const std::size_t count = operands.words.size() + 1;
    ASSERT_MSG(count <= MaxWords, "SPIR-V instruction of {} words", count);
    // Count in the high half, opcode in the low half: an OpLabel (248) with its one id has count 2
    // and the header 0x000200F8.
    section.push_back(static_cast<u32>(count << 16) | static_cast<u32>(op));
    section.insert(section.end(), operands.words.begin(), operands.words.end());
}

// Appends straight to the code section, so it serves function bodies; module-level declarations go
// through Declare or Emit. The three extra words are the header, the result type and the result
// id.
Id Module::EmitResult(spv::Op op, Id result_type, const Operands& operands) {
    const Id result = AllocateId();
    const std::size_t count = operands.words.size() + 3;
    ASSERT_MSG(count <= MaxWords, "SPIR-V instruction of {} words", count);
    code.push_back(static_cast<u32>(count << 16) | static_cast<u32>(op));
    code.push_back(result_type.value);
    code.push_back(result.value);
    code.insert(code.end(), operands.words.begin(), operands.words.end());
    return result;
}

// The key is the opcode followed by the operands, without the result id, which differs per
// declaration and would prevent a match. The opcode keeps apart declarations that have equal
// operands.
Id Module::Declare(spv::Op op, const Operands& operands, bool has_type) {
    std::vector<u32> key;
    key.reserve(operands.words.size() + 1);
    key.push_back(static_cast<u32>(op));
    key.insert(key.end(), operands.words.begin(), operands.words.end());
    if (const auto it = declared.find(key); it != declared.end()) {
        return it->second;
    }
    // Allocated only after the lookup fails, so a repeated request neither uses up an id nor
    // changes the output.
    const Id result = AllocateId();
    Operands full;
    if (has_type) {
        // Constants: the result type comes before the result id.
        full.Add(Id{operands.words.front()}).Add(result);
        // With type 5, value word 7 and new id 9 the operands become 5, 9, 7. A typed declaration
        // therefore needs at least its type as an operand.
        full.words.insert(full.words.end(), operands.words.begin() + 1, operands.words.end());
    } else {
        full.Add(result);
        full.words.insert(full.words.end(), operands.words.begin(), operands.words.end());
    }
    Emit(globals, op, full);
    declared.emplace(std::move(key), result);
    return result;
}

void Module::AddCapability(spv::Capability capability) {
    if (!HasCapability(capability)) {
        capabilities.push_back(capability);
    }
}

void Module::AddExtension(std::string_view name) {
    if (!HasExtension(name)) {
        extensions.emplace_back(name);
    }
}

bool Module::HasCapability(spv::Capability capability) const noexcept {
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

bool Module::HasExtension(std::string_view name) const noexcept {
    return std::find(extensions.begin(), extensions.end(), name) != extensions.end();
}

// Kept in a list in order of first use, which fixes the order of the imports in the output.
Id Module::ImportExtInst(std::string_view name) {
    for (const auto& [set_name, id] : ext_imports) {
        if (set_name == name) {
            return id;
        }
    }
    const Id id = AllocateId();
    ext_imports.emplace_back(std::string{name}, id);
    return id;
}

Id Module::SetTrinaryMinMax() {
    AddExtension("SPV_AMD_shader_trinary_minmax");
    return ImportExtInst("SPV_AMD_shader_trinary_minmax");
}

Id Module::SetGcnShader() {
    AddExtension("SPV_AMD_gcn_shader");
    return ImportExtInst("SPV_AMD_gcn_shader");
}

Id Module::SetExplicitVertexParameter() {
    AddExtension("SPV_AMD_shader_explicit_vertex_parameter");
    return ImportExtInst("SPV_AMD_shader_explicit_vertex_parameter");
}

void Module::OpDebugPrintf(Id format, std::span<const Id> values) {
    // The non-semantic sets need the extension before SPIR-V 1.6.
    if (version < 0x00010600) {
        AddExtension("SPV_KHR_non_semantic_info");
    }
    const Id set = ImportExtInst("NonSemantic.DebugPrintf");
    OpExtInst(TypeVoid(), set, 1, format, values);
}

void Module::SetMemoryModel(spv::AddressingModel addressing, spv::MemoryModel memory) {
    // A module has exactly one memory model, so a later call replaces the earlier one.
    memory_model.clear();
    Emit(memory_model, spv::Op::OpMemoryModel, Operands::Of(addressing, memory));
}

void Module::AddEntryPoint(spv::ExecutionModel model, Id function, std::string_view name,
                           std::span<const Id> interfaces) {
    // The interface ids have no count of their own and run to the end of the instruction, so they
    // go last.
    Emit(entry_points, spv::Op::OpEntryPoint, Operands::Of(model, function, name, interfaces));
}

void Module::AddExecutionModeId(Id function, spv::ExecutionMode mode, std::span<const Id> ids) {
    Emit(exec_modes, spv::Op::OpExecutionModeId, Operands::Of(function, mode, ids));
}

Id Module::String(std::string_view text) {
    const Id id = AllocateId();
    Emit(debug_strings, spv::Op::OpString, Operands::Of(id, text));
    return id;
}

Id Module::Name(Id target, std::string_view name) {
    Emit(debug_names, spv::Op::OpName, Operands::Of(target, name));
    return target;
}

Id Module::MemberName(Id type, u32 member, std::string_view name) {
    Emit(debug_names, spv::Op::OpMemberName, Operands::Of(type, member, name));
    return type;
}

// Never deduplicated, since two variables of one type are still distinct. They share the globals
// section with types and constants, so a pointer type declared earlier comes before its variable.
Id Module::AddGlobalVariable(Id pointer_type, spv::StorageClass storage, Id initializer) {
    const Id id = AllocateId();
    Operands operands = Operands::Of(pointer_type, id, storage);
    // An absent initializer is left out entirely, because 0 is not a valid id.
    if (initializer) {
        operands.Add(initializer);
    }
    Emit(globals, spv::Op::OpVariable, operands);
    return id;
}

Id Module::AddLocalVariable(Id pointer_type, spv::StorageClass storage, Id initializer) {
    ASSERT_MSG(!functions.empty(), "Function variable outside a function");
    const Id id = AllocateId();
    Operands operands = Operands::Of(pointer_type, id, storage);
    if (initializer) {
        operands.Add(initializer);
    }
    // Stored with the most recently opened function instead of in the code, because SPIR-V wants
    // these variables at the start of the first block, which may be long past by now.
    Emit(functions.back().variables, spv::Op::OpVariable, operands);
    return id;
}

Id Module::OpFunction(Id result_type, spv::FunctionControlMask control, Id function_type) {
    // The record must exist before the body is emitted: AddLabel and AddLocalVariable both work on
    // the last one.
    functions.emplace_back();
    return EmitResult(spv::Op::OpFunction, result_type, Operands::Of(control, function_type));
}

Id Module::OpFunctionParameter(Id type) {
    return EmitResult(spv::Op::OpFunctionParameter, type, {});
}

void Module::OpFunctionEnd() {
    InstVoid(spv::Op::OpFunctionEnd);
}

Id Module::AddLabel(Id label) {
    Emit(code, spv::Op::OpLabel, Operands::Of(label));
    // Only a function's first label sets the offset. It is taken after the label's two words, so a
    // label written at offset 10 records 12.
    if (!functions.empty() && functions.back().first_block_body == static_cast<std::size_t>(-1)) {
        functions.back().first_block_body = code.size();
    }
    return label;
}

Id Module::OpPhi(Id result_type, std::span<const Id> pairs) {
    return EmitResult(spv::Op::OpPhi, result_type, Operands::Of(pairs));
}

// Reserves the full size of the phi with zero value ids, so patching overwrites words in place and
// moves no code. The offset is taken before emission: with 100 words of code the pairs start at
// 103, the second at 105.
Id Module::DeferredOpPhi(Id result_type, std::span<const Id> parents) {
    Operands operands;
    for (const Id parent : parents) {
        operands.Add(Id{}).Add(parent);
    }
    // Result type and result id precede the pairs.
    deferred_phis.push_back({code.size() + 3, parents.size()});
    return EmitResult(spv::Op::OpPhi, result_type, operands);
}

// The callback must not emit into the code section: `pair` points into that buffer and is written
// after the callback returns, and growth could move the buffer. Declare() writes to the globals
// instead and leaves it valid.
void Module::PatchDeferredPhi(const std::function<Id(std::size_t index, Id& parent)>& resolve) {
    for (const DeferredPhi& phi : deferred_phis) {
        for (std::size_t k = 0; k < phi.count; ++k) {
            u32* const pair = code.data() + phi.pairs_at + 2 * k;
            Id parent{pair[1]};
            const Id value = resolve(k, parent);
            pair[0] = value.value;
            pair[1] = parent.value;
        }
    }
    // Without this a second call would ask again for phis that are already filled in.
    deferred_phis.clear();
}

std::vector<u32> Module::Assemble() const {
    // The header's fourth word is the id bound, one above the highest id in use, which is what
    // next_id holds.
    std::vector<u32> words{Magic, version, Generator, next_id, 0};
    // Sized once: the code section alone is most of a module.
    std::size_t total = words.size() + capabilities.size() * 2 + 64;
    // This total only sizes the reservation, so a low estimate for extensions and imports costs a
    // reallocation, not correctness.
    for (const std::vector<u32>* section :
         {&memory_model, &entry_points, &exec_modes, &debug_strings, &debug_names, &annotations, &globals, &code}) {
        total += section->size();
    }
    for (const FunctionRecord& function : functions) {
        total += function.variables.size();
    }
    words.reserve(total);
    for (const spv::Capability capability : capabilities) {
        Emit(words, spv::Op::OpCapability, Operands::Of(capability));
    }
    for (const std::string& extension : extensions) {
        Emit(words, spv::Op::OpExtension, Operands::Of(extension));
    }
    for (const auto& [name, id] : ext_imports) {
        Emit(words, spv::Op::OpExtInstImport, Operands::Of(id, name));
    }
    for (const std::vector<u32>* section :
         {&memory_model, &entry_points, &exec_modes, &debug_strings, &debug_names, &annotations, &globals}) {
        words.insert(words.end(), section->begin(), section->end());
    }
    // Function code, with each function's variables spliced in after its
    // first label.
    std::vector<std::size_t> splice_at;
    for (const FunctionRecord& function : functions) {
        splice_at.push_back(function.first_block_body);
    }
    // Start of the code not yet copied. Functions are recorded in emission order, so the splice
    // offsets ascend and one forward pass is enough.
    std::size_t from = 0;
    for (std::size_t i = 0; i < functions.size(); ++i) {
        const std::size_t at = splice_at[i];
        // Skipping leaves `from` alone, so this function's code goes out with the next chunk or
        // the tail.
        if (at == static_cast<std::size_t>(-1) || functions[i].variables.empty()) {
            continue;
        }
        words.insert(words.end(), code.begin() + static_cast<std::ptrdiff_t>(from),
                     code.begin() + static_cast<std::ptrdiff_t>(at));
        words.insert(words.end(), functions[i].variables.begin(), functions[i].variables.end());
        from = at;
    }
    // With 40 words of code and one function whose variables belong at 12, the loop writes words 0
    // to 11 and the variables, and this writes 12 to 39. With nothing to splice it copies the
    // whole section.
    words.insert(words.end(), code.begin() + static_cast<std::ptrdiff_t>(from), code.end());
    return words;
}

} // namespace Shader::Backend::SPIRV::Asm
