// What each pass of the stand-in model binds, by shader slot (0 pre pass, 1
// to 12 model passes, 13 post pass, 14 sharpening, 15 exposure): its entry
// point and its resources by binding number and descriptor type.
#pragma once

#include <cstdint>
#include <map>
#include <string>

enum class Kind { SampledImage, StorageImage, StorageBuffer, UniformBuffer, Sampler, Other };

struct StandinPass {
    uint32_t slot;
    std::string entry;
    std::map<uint32_t, Kind> bindings;
};

inline StandinPass ExpectedPass(uint32_t slot) {
    using K = Kind;
    if (slot == 0) {
        return {0, "main", {{0, K::SampledImage}, {1, K::SampledImage}, {24, K::StorageImage},
                            {32, K::StorageBuffer}, {34, K::UniformBuffer}, {35, K::Sampler}, {43, K::UniformBuffer}}};
    }
    if (slot <= 12) {
        return {slot, "fsr4_model_v07_i8_pass" + std::to_string(slot),
                {{0, K::StorageBuffer}, {1, K::StorageBuffer}, {2, K::StorageBuffer}, {3, K::StorageBuffer}}};
    }
    if (slot == 13) {
        return {13, "main", {{3, K::SampledImage}, {6, K::SampledImage}, {9, K::SampledImage},
                             {22, K::StorageImage}, {23, K::StorageImage}, {27, K::StorageImage},
                             {32, K::StorageBuffer}, {35, K::Sampler}, {43, K::UniformBuffer}}};
    }
    if (slot == 14) {
        return {14, "main", {{18, K::SampledImage}, {32, K::StorageImage}, {43, K::UniformBuffer}}};
    }
    return {15, "main", {{0, K::SampledImage}, {21, K::StorageImage}, {22, K::StorageImage},
                         {23, K::StorageImage}, {43, K::UniformBuffer}}};
}
