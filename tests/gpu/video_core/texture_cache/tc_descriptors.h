// Guest descriptors for the texture cache's tests: a T# with the identity
// channel selects, and the description made from it.
#pragma once

#include "shader_recompiler/resource.h"
#include "video_core/texture_cache/image_info.h"

namespace tctest {

inline AmdGpu::Image Texture(u32 width, u32 height, AmdGpu::TileMode mode,
                             AmdGpu::ImageType type = AmdGpu::ImageType::Color2D,
                             AmdGpu::DataFormat data = AmdGpu::DataFormat::Format8_8_8_8,
                             AmdGpu::NumberFormat number = AmdGpu::NumberFormat::Unorm) {
    AmdGpu::Image t{};
    t.base_address = 0x100000 >> 8;
    t.data_format = static_cast<u32>(data);
    t.num_format = static_cast<u32>(number);
    t.width = width - 1;
    t.height = height - 1;
    t.pitch = width - 1;
    t.tiling_index = static_cast<u32>(mode);
    t.type = static_cast<u32>(type);
    t.dst_sel_x = 4;
    t.dst_sel_y = 5;
    t.dst_sel_z = 6;
    t.dst_sel_w = 7;
    return t;
}

inline VideoCore::ImageInfo Describe(const AmdGpu::Image& t, bool depth = false) {
    Shader::ImageResource resource{};
    resource.is_depth = depth;
    return VideoCore::ImageInfo{t, resource};
}

} // namespace tctest
