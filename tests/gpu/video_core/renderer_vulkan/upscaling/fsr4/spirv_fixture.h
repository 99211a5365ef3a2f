// Small SPIR-V modules assembled by hand: only the instructions the FSR 4
// layout check reads (types, variables, decorations), each resource on the
// binding and descriptor set a case asks for.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace fsr4test {

enum class Res { StorageBuffer, BlockInUniform, UniformBuffer, SampledImage, StorageImage, Sampler, Combined };

constexpr uint32_t kNoSet = 0xFFFFFFFFu;

class Spirv {
public:
    uint32_t Op(uint32_t opcode, std::initializer_list<uint32_t> args) {
        body.push_back(static_cast<uint32_t>((args.size() + 1) << 16) | opcode);
        body.insert(body.end(), args);
        return args.size() ? *args.begin() : 0;
    }

    uint32_t Id() { return next++; }

    // OpVariable's result id is its second word.
    uint32_t Variable(uint32_t pointer, uint32_t storage) {
        const uint32_t id = Id();
        Op(59, {pointer, id, storage});
        return id;
    }

    // A variable of the kind on a binding; kNoSet leaves out DescriptorSet.
    uint32_t Resource(Res kind, uint32_t binding, uint32_t set = 0) {
        uint32_t base = Id();
        uint32_t storage = 0;
        switch (kind) {
        case Res::StorageBuffer:
            Op(30, {base});
            storage = 12;
            break;
        case Res::BlockInUniform:
            Op(30, {base});
            Op(71, {base, 3}); // BufferBlock, three words
            storage = 2;
            break;
        case Res::UniformBuffer:
            Op(30, {base});
            Op(71, {base, 2}); // Block
            storage = 2;
            break;
        case Res::SampledImage:
        case Res::StorageImage:
            Op(25, {base, Float(), 1, 0, 0, 0, kind == Res::SampledImage ? 1u : 2u, 0});
            break;
        case Res::Sampler:
            Op(26, {base});
            break;
        case Res::Combined: {
            const uint32_t image = Id();
            Op(25, {image, Float(), 1, 0, 0, 0, 1, 0});
            Op(27, {base, image});
            break;
        }
        }
        const uint32_t pointer = Op(32, {Id(), storage, base});
        const uint32_t var = Variable(pointer, storage);
        Decorate(var, binding, set);
        return var;
    }

    void Decorate(uint32_t var, uint32_t binding, uint32_t set = 0) {
        Op(71, {var, 33, binding});
        if (set != kNoSet) {
            Op(71, {var, 34, set});
        }
    }

    std::vector<uint32_t> Words() const {
        std::vector<uint32_t> words{0x07230203u, 0x00010300u, 0, next, 0};
        words.insert(words.end(), body.begin(), body.end());
        return words;
    }

private:
    uint32_t Float() {
        if (!float_id) {
            float_id = Op(22, {Id(), 32});
        }
        return float_id;
    }

    uint32_t next = 1;
    uint32_t float_id = 0;
    std::vector<uint32_t> body;
};

} // namespace fsr4test
