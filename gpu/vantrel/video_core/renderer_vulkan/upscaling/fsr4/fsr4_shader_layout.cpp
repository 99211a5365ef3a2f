// The layout check of an FSR 4 shader: every resource the SPIR-V declares
// must sit on a binding of the one binding plan all passes share, with the
// plan's descriptor type, so that one descriptor writer serves every pass.
#include <cstdlib>
#include <cstring>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_vk_internal.h"

namespace Vulkan::Fsr4 {
namespace {

// Reads the SPIR-V in two walks. The first goes through the instruction stream once and fills
// tables indexed by id with types, variables and decorations. The second goes through the ids,
// picks the variables that carry a binding, follows each one's type down to its base and lets
// Classify hold it against the plan. Both are needed because decorations come before the types and
// variables they name. The first mismatch ends the check with an error, so a layout the caller
// passed in is complete only when the result is 0.
constexpr uint32_t kMagic = 0x07230203u;
// Caps the table memory: 23 bytes per id, so about 23 MiB at this bound.
constexpr uint32_t kMaxBound = 1u << 20;
// All bits set, so a 0xFF byte fill produces it. As an id it fails every `id < bound` test, since
// bound is at most 2^20.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// A longer chain of pointers and arrays is a cycle or not a real resource.
constexpr int kMaxChain = 16;

// None is 0, so an id left untouched after calloc reads as not being a recorded type.
enum TypeKind : uint8_t { None, Image, Sampler, SampledImage, Array, RuntimeArray, Struct, Pointer };

enum StorageClass : uint32_t { UniformConstant = 0, Uniform = 2, StorageBuffer = 12 };

// The id-indexed tables, freed on every return.
struct Tables {
    uint8_t* kind = nullptr;
    uint8_t* sampled = nullptr;
    uint8_t* buffer_block = nullptr;
    // The type one step further in: the pointee of a pointer, the element of an array.
    uint32_t* element = nullptr;
    // The type id of a variable, which is a pointer type. 0 marks an id that is no variable, as
    // SPIR-V ids start at 1.
    uint32_t* pointer_type = nullptr;
    uint32_t* storage = nullptr;
    uint32_t* binding = nullptr;
    uint32_t* set = nullptr;

    // A failure halfway needs no cleanup here: the remaining pointers are null or owned, and the
    // destructor frees both kinds.
    bool Allocate(uint32_t bound) {
        kind = static_cast<uint8_t*>(std::calloc(bound, 1));
        sampled = static_cast<uint8_t*>(std::calloc(bound, 1));
        buffer_block = static_cast<uint8_t*>(std::calloc(bound, 1));
        element = static_cast<uint32_t*>(std::calloc(bound, 4));
        pointer_type = static_cast<uint32_t*>(std::calloc(bound, 4));
        storage = static_cast<uint32_t*>(std::calloc(bound, 4));
        binding = static_cast<uint32_t*>(std::malloc(size_t{bound} * 4));
        set = static_cast<uint32_t*>(std::malloc(size_t{bound} * 4));
        if (!kind || !sampled || !buffer_block || !element || !pointer_type || !storage || !binding || !set) {
            return false;
        }
        // Zero is a real binding and a real set, so "not decorated" needs a different value,
        // kNone.
        std::memset(binding, 0xFF, size_t{bound} * 4);
        std::memset(set, 0xFF, size_t{bound} * 4);
        return true;
    }

    ~Tables() {
        std::free(kind);
        std::free(sampled);
        std::free(buffer_block);
        std::free(element);
        std::free(pointer_type);
        std::free(storage);
        std::free(binding);
        std::free(set);
    }
};

// The descriptor type the plan gives a resource in a slot, or false.
bool Classify(const Tables& t, uint32_t storage, uint32_t base, uint32_t binding, uint32_t slot,
              VkDescriptorType& type) {
    // Slots 1 to 12 may use storage buffers on bindings 0 to 3 and no other kind of resource.
    const bool model = slot >= 1 && slot <= 12;
    // SPIR-V has two spellings of a storage buffer: the StorageBuffer class, or the older Uniform
    // class with BufferBlock on the struct. The decoration sits on the type, hence the lookup by
    // base and not by variable.
    if (storage == StorageBuffer || (storage == Uniform && t.buffer_block[base])) {
        type = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        return model ? binding <= 3 : (binding == 32 && slot != 14);
    }
    if (model) {
        return false;
    }
    if (storage == Uniform) {
        type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        return binding == 34 || binding == 43;
    }
    if (storage != UniformConstant) {
        return false;
    }
    if (t.kind[base] == Sampler) {
        type = VK_DESCRIPTOR_TYPE_SAMPLER;
        return binding == 35;
    }
    // A combined image sampler ends here too, since its kind is SampledImage.
    if (t.kind[base] != Image) {
        return false;
    }
    if (t.sampled[base] == 1) {
        type = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        return binding <= 20;
    }
    if (t.sampled[base] == 2) {
        type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
        // Binding 32 changes its type with the slot: a storage image in slot 14, a storage buffer
        // in the other slots outside 1 to 12.
        return binding >= 21 && binding <= 33 && (binding != 32 || slot == 14);
    }
    return false;
}

} // namespace

int32_t CheckShaderLayout(const FfxFsr4VkShader& shader, uint32_t slot, FfxFsr4ShaderLayout* layout) {
    if (layout) {
        *layout = {};
    }
    // 20 bytes are the five header words that precede the first instruction.
    if (!shader.code || shader.size < 20 || shader.size % 4 != 0 || slot > 15) {
        return FFX_FSR4_VK_ERROR_SHADER;
    }
    const uint32_t* words = static_cast<const uint32_t*>(shader.code);
    const size_t count = shader.size / 4;
    if (words[0] != kMagic) {
        return FFX_FSR4_VK_ERROR_SHADER;
    }
    const uint32_t bound = words[3];
    if (bound == 0 || bound > kMaxBound) {
        return FFX_FSR4_VK_ERROR_SHADER;
    }
    Tables t;
    if (!t.Allocate(bound)) {
        return -1;
    }

    for (size_t at = 5; at < count;) {
        const uint32_t length = words[at] >> 16;
        const uint32_t opcode = words[at] & 0xFFFFu;
        // A zero length would loop forever, and a length beyond the remaining words would read
        // past the end. The subtraction cannot wrap because at < count.
        if (length == 0 || length > count - at) {
            return FFX_FSR4_VK_ERROR_SHADER;
        }
        const uint32_t* w = words + at;
        // The first operand is the result id of a type and the target of a decoration. OpVariable
        // puts its type there and its own id in w[2].
        const uint32_t id = length >= 2 ? w[1] : kNone;
        switch (opcode) {
        case 25: // OpTypeImage
            if (length >= 9 && id < bound) {
                t.kind[id] = Image;
                // Kept in a byte; a value past it is no valid Sampled value.
                t.sampled[id] = static_cast<uint8_t>(w[7] < 0xFF ? w[7] : 0xFF);
            }
            break;
        case 26: // OpTypeSampler
            if (id < bound) {
                t.kind[id] = Sampler;
            }
            break;
        case 27: // OpTypeSampledImage
        case 28: // OpTypeArray
        case 29: // OpTypeRuntimeArray
            if (length >= 3 && id < bound) {
                t.kind[id] = opcode == 27 ? SampledImage : opcode == 28 ? Array : RuntimeArray;
                t.element[id] = w[2];
            }
            break;
        case 30: // OpTypeStruct
            if (id < bound) {
                t.kind[id] = Struct;
            }
            break;
        case 32: // OpTypePointer
            if (length >= 4 && id < bound) {
                t.kind[id] = Pointer;
                t.element[id] = w[3];
            }
            break;
        case 59: // OpVariable
            if (length >= 4 && w[2] < bound) {
                t.pointer_type[w[2]] = w[1];
                t.storage[w[2]] = w[3];
            }
            break;
        case 71: // OpDecorate
            if (length >= 3 && id < bound) {
                // Decoration 33 is Binding, 34 is DescriptorSet and 3 is BufferBlock.
                if (w[2] == 33 && length >= 4) {
                    t.binding[id] = w[3];
                } else if (w[2] == 34 && length >= 4) {
                    t.set[id] = w[3];
                } else if (w[2] == 3) {
                    t.buffer_block[id] = 1;
                }
            }
            break;
        default:
            break;
        }
        at += length;
    }

    bool taken[FFX_FSR4_BINDING_COUNT] = {};
    for (uint32_t id = 0; id < bound; ++id) {
        if (t.pointer_type[id] == 0 || t.binding[id] == kNone) {
            continue;
        }
        const uint32_t binding = t.binding[id];
        // The set must be given as 0 explicitly, as an undecorated one still holds kNone. Two
        // variables on one binding are refused, even with equal types.
        if (t.set[id] != 0 || binding >= FFX_FSR4_BINDING_COUNT || taken[binding]) {
            return FFX_FSR4_VK_ERROR_SHADER;
        }
        uint32_t base = t.pointer_type[id];
        // A pointer to a runtime array of structs takes two hops and stops at the struct. The kind
        // is tested before the limit, so a chain of exactly 16 hops still passes.
        for (int step = 0;; ++step) {
            if (base >= bound) {
                return FFX_FSR4_VK_ERROR_SHADER;
            }
            const uint8_t kind = t.kind[base];
            if (kind != Pointer && kind != Array && kind != RuntimeArray) {
                break;
            }
            if (step == kMaxChain) {
                return FFX_FSR4_VK_ERROR_SHADER;
            }
            base = t.element[base];
        }
        VkDescriptorType type{};
        if (!Classify(t, t.storage[id], base, binding, slot, type)) {
            return FFX_FSR4_VK_ERROR_SHADER;
        }
        taken[binding] = true;
        if (layout) {
            // Entries follow id order, not binding order. `taken` keeps their number within
            // FFX_FSR4_BINDING_COUNT.
            layout->bindings[layout->binding_count++] = {binding, type, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
            layout->used_bindings[binding] = 1;
        }
    }
    return 0;
}

} // namespace Vulkan::Fsr4

extern "C" int32_t ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShader* shader, uint32_t slot) {
    if (!shader) {
        return FFX_FSR4_VK_ERROR_SHADER;
    }
    return Vulkan::Fsr4::CheckShaderLayout(*shader, slot, nullptr);
}
