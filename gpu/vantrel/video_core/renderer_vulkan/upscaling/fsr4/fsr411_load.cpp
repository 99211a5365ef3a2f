// Loading one FSR 4.1.1 pass: its module read by reflection (bindings by
// name, entry point, work-group size), a push-descriptor set layout with the
// immutable sampler, and its compute pipeline.
#include <unordered_map>

#include "common/durable_file.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411_impl.h"

namespace Fsr411 {

namespace {

// Turns a pass's SPIR-V file into a compute pipeline whose descriptor layout comes from the module
// itself. LoadPass reads the file into words, lets Reflect fill the pass with its entry point,
// group size and bindings, has the module validated, and only then hands it to the driver. Reflect
// first walks all instructions to fill tables keyed by id, then resolves each variable through
// them. The sampler, the variant and the directory must be set beforehand, and the pass must be in
// its reset state. Whatever a failed load has created stays in the pass for Destroy to release.
constexpr uint32_t kMagic = 0x07230203u;

enum class TypeKind { Image, Sampler, Struct, Pointer };

struct Type {
    TypeKind kind;
    uint32_t a = 0; // image: dim; pointer: storage class
    uint32_t b = 0; // image: sampled; pointer: pointee
};

// The type is the id of the variable's pointer type, so reaching the resource type takes one more
// lookup.
struct Variable {
    uint32_t id, type, storage_class;
};

// The literal string from word `first` of an instruction of `count` words.
std::string Literal(const uint32_t* words, uint32_t first, uint32_t count) {
    // Characters are packed with the lowest byte first: the word 0x6E69616D gives 6D, 61, 69, 6E,
    // which is "main". Reading ends at the zero byte or at the instruction's last word, so a
    // missing terminator cannot lead past it.
    std::string text;
    for (uint32_t w = first; w < count; ++w) {
        for (uint32_t byte = 0; byte < 4; ++byte) {
            const char c = static_cast<char>((words[w] >> (8 * byte)) & 0xFF);
            if (c == 0) {
                return text;
            }
            text.push_back(c);
        }
    }
    return text;
}

// A name ending in its first "_1" loses it; the capture renames a resource
// that way when two passes' declarations meet.
std::string Unsuffixed(std::string name) {
    // Only the first "_1" is looked at, and it must be at the very end: "tex_1" becomes "tex",
    // while "tex_10" and "a_1_1" stay unchanged.
    const std::size_t at = name.find("_1");
    if (at != std::string::npos && at + 2 == name.size()) {
        name.resize(at);
    }
    return name;
}

// The fewest words the reader uses of each instruction it reads.
uint32_t MinimumWords(uint32_t opcode) {
    // Reflect tests these counts before it indexes an instruction, so a case there that reads a
    // further word needs a higher number here. Opcodes that are only skipped need just their first
    // word.
    switch (opcode) {
    case 5: return 2;   // OpName
    case 15: return 4;  // OpEntryPoint
    case 16: return 3;  // OpExecutionMode
    case 25: return 8;  // OpTypeImage
    case 26: return 2;  // OpTypeSampler
    case 30: return 2;  // OpTypeStruct
    case 32: return 4;  // OpTypePointer
    case 59: return 4;  // OpVariable
    case 71: return 3;  // OpDecorate
    default: return 1;
    }
}

} // namespace

// Adds to pass.bindings rather than replacing them. On Malformed the pass may already hold values
// from earlier instructions.
Reflection Reflect(const std::vector<uint32_t>& words, Upscaler::Impl::Pass& pass) {
    using Binding = Upscaler::Impl::Binding;
    const uint32_t n = static_cast<uint32_t>(words.size());
    // Four words or fewer cannot hold the five-word header. The length test comes first, so
    // words[0] is not read from an empty vector. A module stored in the opposite byte order fails
    // the magic test.
    if (4ull * n <= 16 || words[0] != kMagic) {
        return Reflection::NotSpirv;
    }

    std::unordered_map<uint32_t, std::string> names;
    std::unordered_map<uint32_t, Type> types;
    std::unordered_map<uint32_t, uint32_t> binding_of;
    std::vector<Variable> variables;
    // Instructions begin after the five header words.
    for (uint32_t at = 5; at < n;) {
        // The first word holds the length in its upper half and the opcode in its lower:
        // 0x00040047 is four words of opcode 71, OpDecorate.
        const uint32_t count = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFF;
        // A count of 0 would keep the loop in place forever. The remaining length is compared by
        // subtraction, which cannot wrap because at is below n.
        if (count == 0 || count > n - at || count < MinimumWords(opcode)) {
            return Reflection::Malformed;
        }
        const uint32_t* op = &words[at];
        switch (opcode) {
        case 5: names[op[1]] = Literal(op, 2, count); break;
        // The name starts at word 3, after the execution model and the function id. If a module
        // has several entry points, the last one is kept.
        case 15: pass.entry = Literal(op, 3, count); break;
        case 16:
            // Mode 17 is LocalSize. Its three sizes reach word 5, beyond the minimum checked
            // above, hence the extra length test.
            if (op[2] == 17) {
                if (count < 6 || op[3] == 0) {
                    // A zero width would divide the post passes' group count.
                    return Reflection::Malformed;
                }
                pass.local_x = op[3];
                pass.local_y = op[4];
                pass.local_z = op[5];
            }
            break;
        case 25: types[op[1]] = {TypeKind::Image, op[3], op[7]}; break;
        case 26: types[op[1]] = {TypeKind::Sampler}; break;
        case 30: types[op[1]] = {TypeKind::Struct}; break;
        case 32: types[op[1]] = {TypeKind::Pointer, op[2], op[3]}; break;
        // The instruction gives the result type before the result id, so the two are swapped to
        // match the order of Variable's fields.
        case 59: variables.push_back({op[2], op[1], op[3]}); break;
        case 71:
            // Decoration 33 is Binding, whose number is in word 3. Other decorations, the
            // descriptor set among them, are passed over, so bindings are told apart by number
            // alone.
            if (op[2] == 33) {
                if (count < 4) {
                    return Reflection::Malformed;
                }
                binding_of[op[1]] = op[3];
            }
            break;
        default: break;
        }
        at += count;
    }

    // Resolving waits until the walk is over, when the tables are complete. Variables without a
    // binding number, such as shader inputs, are not descriptors and are skipped.
    for (const Variable& v : variables) {
        const auto binding = binding_of.find(v.id);
        if (binding == binding_of.end()) {
            continue;
        }
        VkDescriptorType type;
        // Classes 2 and 12 are Uniform and StorageBuffer, where the class alone decides the
        // descriptor type. Other variables are classified by what their pointer refers to.
        if (v.storage_class == 2) {
            type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        } else if (v.storage_class == 12) {
            type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        } else {
            const auto pointer = types.find(v.type);
            if (pointer == types.end() || pointer->second.kind != TypeKind::Pointer) {
                continue;
            }
            const auto pointee = types.find(pointer->second.b);
            // Only images, samplers, structs and pointers are in the table, so a variable of
            // another type, such as an array of images, gets no binding.
            if (pointee == types.end()) {
                continue;
            }
            if (pointee->second.kind == TypeKind::Sampler) {
                type = VK_DESCRIPTOR_TYPE_SAMPLER;
            } else if (pointee->second.kind == TypeKind::Image) {
                // A Sampled operand of 2 marks an image used without a sampler, which is a storage
                // image. Dimension 5 is Buffer and selects the texel-buffer types, so dimension 5
                // with Sampled 1 becomes a uniform texel buffer.
                const bool storage = pointee->second.b == 2;
                if (pointee->second.a == 5) {
                    type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER : VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER;
                } else {
                    type = storage ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
                }
            } else {
                continue;
            }
        }
        // Several variables may share one binding number, but a Vulkan set layout may list it only
        // once. The variable declared first supplies the type and the name.
        bool taken = false;
        for (const Binding& b : pass.bindings) {
            taken = taken || b.binding == binding->second;
        }
        if (taken) {
            continue;
        }
        const auto name = names.find(v.id);
        pass.bindings.push_back(
            {binding->second, static_cast<uint32_t>(type), Unsuffixed(name == names.end() ? "" : name->second)});
    }
    return Reflection::Ok;
}

namespace {

// The largest pass module is some megabytes.
constexpr u64 kMaxPassBytes = 64u << 20;

} // namespace

bool Upscaler::Impl::LoadPass(uint32_t index) {
    const auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    Pass& pass = passes[index];
    const std::string path = directory + "/" + variant + "/" + kPassNames[index] + ".spv";

    // Only a regular file of at most 64 MiB is read: a FIFO, a device or a
    // directory is refused unread, like an absent file.
    std::vector<u8> bytes;
    if (!Common::FS::ReadBounded(path, kMaxPassBytes, bytes) || bytes.size() % 4 != 0) {
        return Fail("missing " + path + " (tools/fsr4cap: capture and extract the FSR 4.1.1 assets)");
    }
    // An empty file passes the test above with n = 0 and is then refused by Reflect as not SPIR-V.
    const uint32_t n = static_cast<uint32_t>(bytes.size() / 4);
    std::vector<uint32_t> words(n);
    for (uint32_t i = 0; i < n; ++i) {
        const u8* b = bytes.data() + 4 * i;
        // Builds the word from little-endian bytes whatever the host's order: 03 02 23 07 gives
        // 0x07230203. The top byte is made unsigned before the shift so that it cannot run into
        // the sign bit of an int.
        words[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    }
    // This runs before the validator, so Reflect must withstand arbitrary words and do its own
    // bounds checks.
    switch (Reflect(words, pass)) {
    case Reflection::NotSpirv: return Fail(path + ": not SPIR-V");
    case Reflection::Malformed: return Fail(path + ": malformed SPIR-V");
    case Reflection::Ok: break;
    }
    // The driver sees only what the validator accepts: a module cut before
    // its first function or inside an instruction, or with a wrong id bound,
    // can crash it.
    if (const std::string why = Shader::Backend::SPIRV::FirstValidationMessage(words); !why.empty()) {
        return Fail(path + ": malformed SPIR-V (" + why + ")");
    }

    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    layout_bindings.reserve(pass.bindings.size());
    for (const Binding& b : pass.bindings) {
        const auto type = static_cast<VkDescriptorType>(b.type);
        // Each binding holds one descriptor. A sampler binding takes the address of the shared
        // sampler, which must therefore exist already and stay alive as long as the layout is in
        // use.
        layout_bindings.push_back({b.binding, type, 1, VK_SHADER_STAGE_COMPUTE_BIT,
                                   type == VK_DESCRIPTOR_TYPE_SAMPLER ? &sampler : nullptr});
    }
    VkDescriptorSetLayoutCreateInfo set_info{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    // Descriptors for this layout are written directly into the command buffer, which is why
    // Create insists on the push-descriptor function and no descriptor pool is made.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = static_cast<uint32_t>(layout_bindings.size());
    set_info.pBindings = layout_bindings.data();
    const std::string creation_failed = path + ": layout or module creation failed";
    if (d.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pass.set_layout) != VK_SUCCESS) {
        pass.set_layout = VK_NULL_HANDLE;
        return Fail(creation_failed);
    }
    VkPipelineLayoutCreateInfo layout_info{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &pass.set_layout;
    if (d.vkCreatePipelineLayout(device, &layout_info, nullptr, &pass.pipeline_layout) != VK_SUCCESS) {
        pass.pipeline_layout = VK_NULL_HANDLE;
        return Fail(creation_failed);
    }
    VkShaderModuleCreateInfo module_info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    module_info.codeSize = 4ull * n;
    module_info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (d.vkCreateShaderModule(device, &module_info, nullptr, &module) != VK_SUCCESS) {
        return Fail(creation_failed);
    }
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    // The name must be the one the module declares, so it comes from reflection; it points into
    // pass.entry, which outlives the call.
    info.stage.pName = pass.entry.c_str();
    info.layout = pass.pipeline_layout;
    const VkResult result = d.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &pass.pipeline);
    // The pipeline does not need the module once it has been created, so the module is destroyed
    // before the result is tested, which covers success and failure alike.
    d.vkDestroyShaderModule(device, module, nullptr);
    if (result != VK_SUCCESS) {
        pass.pipeline = VK_NULL_HANDLE;
        return Fail(path + ": pipeline creation failed (" + std::to_string(static_cast<int32_t>(result)) + ")");
    }
    return true;
}

} // namespace Fsr411
