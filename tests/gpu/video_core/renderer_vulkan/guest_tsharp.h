// A guest image descriptor as the probes and scenes sample it: a linear 2D
// T# with the identity swizzle.
#pragma once

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace kwtest {

// 8_8_8_8 unorm unless other formats are given.
inline AmdGpu::Image LinearTsharp(u64 address, u32 width, u32 height, u32 data_format = 10, u32 num_format = 0) {
    AmdGpu::Image image{};
    image.base_address = address >> 8;
    image.data_format = data_format;
    image.num_format = num_format;
    image.width = width - 1;
    image.height = height - 1;
    image.pitch = width - 1;
    image.dst_sel_x = 4;
    image.dst_sel_y = 5;
    image.dst_sel_z = 6;
    image.dst_sel_w = 7;
    image.tiling_index = 8; // linear aligned
    image.type = static_cast<u32>(AmdGpu::ImageType::Color2D);
    return image;
}

} // namespace kwtest
