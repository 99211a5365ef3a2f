/*
 * Fills colour, depth, texture and display buffer descriptions by hand, builds ImageInfo from them
 * and checks the format, dimensions, addresses and guest memory size it derives. Later tests build
 * two infos and ask how they relate: whether one is a mip level or a slice of the other, or how
 * much can be copied between them. The last test feeds oversized or unknown values and expects an
 * invalid info. Textures from the shared helper start at guest address 0x100000, which the offset
 * calculations rely on.
 */
#include <cstring>

#include <gtest/gtest.h>

#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/texture_cache/image_info.h"
#include "tc_descriptors.h"

namespace {

using AmdGpu::ImageType;
using AmdGpu::TileMode;
using VideoCore::Extent3D;
using VideoCore::ImageInfo;

using tctest::Describe;
using tctest::Texture;

// The extent is empty, so the dimensions come from the registers alone. The pitch field counts
// 8-pixel tiles less one: (124 + 1) * 8 = 1000. The slice field counts 64-pixel tiles less one:
// 125 * 64 = 8000 pixels, and 8000 / 1000 gives a height of 8.
TEST(ImageInfo, LinearGeneralColorTarget) {
    AmdGpu::ColorBuffer cb{};
    cb.base_address = 0x200000 >> 8;
    cb.pitch.tile_max = 1000 / 8 - 1;
    cb.slice.tile_max = 1000 * 8 / 64 - 1;
    // In a linear general target the view register acts as a byte offset, so the address becomes
    // 0x200000 + 0x40.
    cb.view.raw = 0x40;
    cb.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    cb.info.linear_general = 1;
    const ImageInfo info{cb, AmdGpu::CbDbExtent{}};
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(info.tile_mode, TileMode::DisplayLinearGeneral);
    EXPECT_FALSE(info.props.is_tiled);
    EXPECT_EQ(info.guest_address, 0x200040u);
    EXPECT_EQ(info.pixel_format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_EQ(info.width, 1000u);
    EXPECT_EQ(info.height, 8u);
    // 32256 is 1008 * 8 * 4, more than the 32000 bytes of a 1000-pixel pitch, while the level
    // still reports a pitch of 1000.
    EXPECT_EQ(info.guest_size, 32256u);
    EXPECT_EQ(info.mips_layout[0].pitch, 1000u);
    EXPECT_EQ(info.mips_layout[0].size, 32256u);
}

// The extent supplies the visible height of 1080, while the level keeps the padded 1088 rows that
// memory holds. The size must use the padded height: 4 bytes * 1920 * 1088 * 2 layers * 2
// fragments.
TEST(ImageInfo, TiledColorTargetWithExtentAndFragments) {
    AmdGpu::ColorBuffer cb{};
    cb.base_address = 0x300000 >> 8;
    cb.pitch.tile_max = 1920 / 8 - 1;
    cb.slice.tile_max = 1920 * 1088 / 64 - 1;
    // This is the last slice index, so 1 means two layers.
    cb.view.slice_max = 1;
    cb.info.format = static_cast<u32>(AmdGpu::DataFormat::Format8_8_8_8);
    cb.info.number_type = 6;
    cb.info.fast_clear = 1;
    cb.cmask_base_address = 0x5000;
    cb.attrib.tile_mode_index = static_cast<u32>(TileMode::Thin2DThin);
    // The fragment count is stored as a power of two: 1 << 1 = 2.
    cb.attrib.num_fragments = 1;
    AmdGpu::CbDbExtent extent{};
    extent.width = 1920;
    extent.height = 1080;
    const ImageInfo info{cb, extent};
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(info.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(info.height, 1080u);
    EXPECT_EQ(info.layers, 2u);
    EXPECT_EQ(info.num_fragments, 2u);
    EXPECT_EQ(info.cmask_addr, 0x500000u);
    EXPECT_EQ(info.guest_size, 4u * 1920 * 1088 * 2 * 2);
    EXPECT_EQ(info.mips_layout[0].height, 1088u);
}

// The extent and the registers disagree on purpose: 800x600 against a pitch of 1024 and 512 rows.
// The extent sets width and height, but the level height and guest size follow the registers, 1024
// * 512 * 4. The stencil size takes the 600 rows of the extent with the register pitch, one byte
// per pixel.
TEST(ImageInfo, DepthTargetHeightFromRegisters) {
    AmdGpu::DepthBuffer db{};
    db.z_info.format = static_cast<u32>(AmdGpu::DepthBuffer::ZFormat::Z32Float);
    db.z_info.tile_mode_index = 0;
    db.z_info.tile_surface_enable = 1;
    db.stencil_info.format = 1;
    db.z_read_base = 0x10000;
    // Read and write bases differ so that the test can tell which one is used: the expected
    // address is 0x20000 << 8, the write base.
    db.z_write_base = 0x20000;
    db.stencil_write_base = 0x30000;
    db.depth_size.pitch_tile_max = 1024 / 8 - 1;
    db.depth_size.height_tile_max = 512 / 8 - 1;
    db.depth_slice.slice_tile_max = 1024 * 512 / 64 - 1;
    AmdGpu::CbDbExtent extent{};
    extent.width = 800;
    extent.height = 600;
    const ImageInfo info{db, 1, 0xABC00, extent, true};
    ASSERT_TRUE(info.IsValid());
    EXPECT_EQ(info.pixel_format, vk::Format::eD32SfloatS8Uint);
    EXPECT_TRUE(info.props.is_depth && info.props.has_stencil && info.props.is_tiled);
    EXPECT_EQ(info.width, 800u);
    EXPECT_EQ(info.height, 600u);
    EXPECT_EQ(info.mips_layout[0].height, 512u);
    EXPECT_EQ(info.guest_address, 0x2000000u);
    EXPECT_EQ(info.stencil_addr, 0x3000000u);
    EXPECT_EQ(info.stencil_size, 600u * 1024);
    EXPECT_EQ(info.htile_addr, 0xABC00u);
    EXPECT_EQ(info.guest_size, 1024u * 512 * 4);

    // A zero depth format makes the info invalid even though the other registers still describe a
    // surface.
    AmdGpu::DepthBuffer invalid = db;
    invalid.z_info.format = 0;
    EXPECT_FALSE((ImageInfo{invalid, 1, 0, extent, false}).IsValid());
}

TEST(ImageInfo, TextureLayersLevelsAndSamples) {
    struct Row {
        const char* name;
        ImageType type;
        // depth_field holds the last layer or volume slice, so 3 means a depth of 4. last_level is
        // the last mip index, except for MSAA types, where it is the log2 of the sample count: 2
        // gives 4 samples and a single level.
        u32 depth_field, last_level;
        bool pow2;
        u32 layers, levels, fragments, depth;
        ImageType normalized;
    };
    // Power of two padding also applies to layers: the 6 faces of a cube become 8, and so do the 5
    // layers of the array. Array, cube and MSAA types collapse to their plain dimension, so the
    // layer and sample counts have to carry the difference.
    const Row rows[] = {
        {"cube", ImageType::Cube, 0, 0, false, 6, 1, 1, 1, ImageType::Color2D},
        {"cube pow2", ImageType::Cube, 0, 0, true, 8, 1, 1, 1, ImageType::Color2D},
        {"array pow2", ImageType::Color2DArray, 4, 0, true, 8, 1, 1, 1, ImageType::Color2D},
        {"3d", ImageType::Color3D, 3, 2, false, 1, 3, 1, 4, ImageType::Color3D},
        {"msaa", ImageType::Color2DMsaa, 0, 2, false, 1, 1, 4, 1, ImageType::Color2D},
        {"1d array", ImageType::Color1DArray, 2, 0, false, 3, 1, 1, 1, ImageType::Color1D},
    };
    for (const Row& r : rows) {
        AmdGpu::Image t = Texture(64, 64, TileMode::Thin1DThin, r.type);
        t.depth = r.depth_field;
        t.last_level = r.last_level;
        t.pow2pad = r.pow2;
        const ImageInfo info = Describe(t);
        ASSERT_TRUE(info.IsValid()) << r.name;
        EXPECT_EQ(info.layers, r.layers) << r.name;
        EXPECT_EQ(info.levels, r.levels) << r.name;
        EXPECT_EQ(info.num_fragments, r.fragments) << r.name;
        EXPECT_EQ(info.num_samples, r.fragments) << r.name;
        EXPECT_EQ(info.depth, r.depth) << r.name;
        EXPECT_EQ(info.type, r.normalized) << r.name;
        EXPECT_EQ(info.props.is_volume, r.type == ImageType::Color3D) << r.name;
    }
    // The switch is global, so it is set back as soon as the info is built; left on, it would
    // change the sample counts seen by other tests. It lowers only num_samples. The fragment count
    // stays 4.
    AmdGpu::no_msaa = true;
    AmdGpu::Image msaa = Texture(64, 64, TileMode::Thin1DThin, ImageType::Color2DMsaa);
    msaa.last_level = 2;
    const ImageInfo single = Describe(msaa);
    AmdGpu::no_msaa = false;
    EXPECT_EQ(single.num_samples, 1u);
    EXPECT_EQ(single.num_fragments, 4u);
}

// The second argument of Describe requests a depth image, but the format decides: 32-bit float
// becomes D32, other formats may stay colour.
TEST(ImageInfo, DepthTextureAndBlockFormat) {
    AmdGpu::Image t = Texture(64, 64, TileMode::Thin2DThin);
    t.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32);
    t.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    const ImageInfo depth = Describe(t, true);
    EXPECT_EQ(depth.pixel_format, vk::Format::eD32Sfloat);
    EXPECT_TRUE(depth.props.is_depth);
    // RGBA8 has no depth form: it stays a colour image.
    const ImageInfo colour = Describe(Texture(64, 64, TileMode::Thin2DThin), true);
    EXPECT_EQ(colour.pixel_format, vk::Format::eR8G8B8A8Unorm);
    EXPECT_FALSE(colour.props.is_depth);

    // For block formats num_bits is the size of a 4x4 block, not of a pixel. 256x256 pixels are
    // 64x64 blocks of 8 bytes, which is 32768 bytes.
    AmdGpu::Image bc = Texture(256, 256, TileMode::DisplayLinearAligned);
    bc.data_format = static_cast<u32>(AmdGpu::DataFormat::FormatBc1);
    const ImageInfo block = Describe(bc);
    EXPECT_TRUE(block.props.is_block);
    EXPECT_EQ(block.num_bits, 64u);
    EXPECT_EQ(block.guest_size, 32768u);
}

// Levels lie one after another, so level 2 starts after 262144 + 65536 = 327680 bytes. A 64x64
// image placed exactly there is found as level 2; MipOf returns -1 when no level fits.
TEST(ImageInfo, MipOfAndSliceOf) {
    AmdGpu::Image big = Texture(256, 256, TileMode::Thin2DThin);
    big.last_level = 2;
    const ImageInfo container = Describe(big);
    ASSERT_EQ(container.mips_layout[2].offset, 327680u);

    AmdGpu::Image small = Texture(64, 64, TileMode::Thin2DThin);
    small.base_address = (0x100000 + 327680) >> 8;
    EXPECT_EQ(Describe(small).MipOf(container), 2);
    // 256 bytes is the smallest step the base address field can express, so even the nearest miss
    // must be rejected.
    small.base_address = (0x100000 + 327680 + 256) >> 8;
    EXPECT_EQ(Describe(small).MipOf(container), -1);
    small.base_address = (0x100000 + 327680) >> 8;
    // The address fits again, but 16-bit elements cannot stand for a level of 32-bit ones.
    small.data_format = static_cast<u32>(AmdGpu::DataFormat::Format16);
    EXPECT_EQ(Describe(small).MipOf(container), -1);

    // A 2D image inside a 3D container needs as many layers as the
    // container's depth at that level.
    AmdGpu::Image volume = Texture(64, 64, TileMode::Thin1DThin, ImageType::Color3D);
    volume.depth = 3;
    const ImageInfo vol = Describe(volume);
    AmdGpu::Image slices = Texture(64, 64, TileMode::Thin1DThin, ImageType::Color2DArray);
    slices.depth = 3;
    EXPECT_EQ(Describe(slices).MipOf(vol), 0);
    // Two layers against the four slices of the volume.
    slices.depth = 1;
    EXPECT_EQ(Describe(slices).MipOf(vol), -1);

    // The array has four layers of 64 * 64 * 4 = 16384 bytes, so an address two layers in must
    // give slice 2, and one that falls between layer starts gives -1.
    AmdGpu::Image array = Texture(64, 64, TileMode::Thin1DThin, ImageType::Color2DArray);
    array.depth = 3;
    const ImageInfo layered = Describe(array);
    AmdGpu::Image layer = Texture(64, 64, TileMode::Thin1DThin);
    layer.base_address = (0x100000 + 2 * 16384) >> 8;
    EXPECT_EQ(Describe(layer).SliceOf(layered, 0), 2);
    layer.base_address = (0x100000 + 2 * 16384 + 256) >> 8;
    EXPECT_EQ(Describe(layer).SliceOf(layered, 0), -1);
}

// The extent is the overlap of both images, so swapping the arguments gives the same 1024x512.
TEST(ImageInfo, AliasCopyExtent) {
    const ImageInfo large = Describe(Texture(1024, 1024, TileMode::Thin2DThin));
    AmdGpu::Image t = Texture(1024, 512, TileMode::Thin2DThin);
    const ImageInfo small = Describe(t);
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(large, small), (Extent3D{1024, 512, 1}));
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(small, large), (Extent3D{1024, 512, 1}));

    // Only the bank swizzle differs from the accepted pair. The same pixels then sit at different
    // places in memory, so there is no extent to copy.
    ImageInfo swizzled = small;
    swizzled.bank_swizzle = 1;
    EXPECT_FALSE(VideoCore::GetAliasCopyExtent(large, swizzled).has_value());
    // A different format is no obstacle as long as the element size agrees: two 16-bit floats take
    // 32 bits, like RGBA8.
    t.data_format = static_cast<u32>(AmdGpu::DataFormat::Format16_16);
    t.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
    EXPECT_EQ(VideoCore::GetAliasCopyExtent(large, Describe(t)), (Extent3D{1024, 512, 1}));
}

// The second attribute selects tiling: 0 gives a macro tiled surface, whose 1080 rows are padded
// to 1088, and 1 gives a linear one. The linear buffer keeps its pitch of 1000, but its size
// counts 1008 pixels per row. A pixel format code that is not known makes the info invalid.
TEST(ImageInfo, DisplayBuffers) {
    EXPECT_EQ(VideoCore::ConvertPixelFormat(0x80000000u), vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(VideoCore::ConvertPixelFormat(0x88060000u), vk::Format::eA2B10G10R10UnormPack32);
    const ImageInfo tiled{VideoCore::DisplayBufferAttributes{0x80000000u, 0, 1920, 1080}, 0x4000000};
    ASSERT_TRUE(tiled.IsValid());
    EXPECT_EQ(tiled.tile_mode, TileMode::Display2DThin);
    EXPECT_EQ(tiled.pitch, 1920u);
    EXPECT_EQ(tiled.guest_size, 1920u * 1088 * 4);
    const ImageInfo linear{VideoCore::DisplayBufferAttributes{0x88060000u, 1, 1000, 8}, 0x4000000};
    EXPECT_EQ(linear.pitch, 1000u);
    EXPECT_EQ(linear.pixel_format, vk::Format::eA2B10G10R10UnormPack32);
    EXPECT_EQ(linear.guest_size, 32256u);
    const ImageInfo unknown{VideoCore::DisplayBufferAttributes{0x12345678u, 0, 1920, 1080}, 0x4000000};
    EXPECT_FALSE(unknown.IsValid());
}

// Descriptors and registers with their fields at the largest values: each is
// refused or sized without a wrap, and nothing stops the process.
TEST(ImageInfo, HostileDescriptorsAreRefused) {
    AmdGpu::Image all_ones;
    std::memset(&all_ones, 0xFF, sizeof(all_ones));
    EXPECT_FALSE(Describe(all_ones).IsValid());

    struct Row {
        const char* name;
        AmdGpu::DataFormat data;
        AmdGpu::NumberFormat number;
        // A plain number rather than a TileMode, so that a row can carry an index the code does
        // not know.
        u32 tile_mode;
        ImageType type;
        u32 last_level;
    };
    const Row rows[] = {
        {"huge cube", AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float, 14, ImageType::Cube, 15},
        {"huge linear array", AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float, 8,
         ImageType::Color2DArray, 15},
        {"huge volume", AmdGpu::DataFormat::Format32_32_32_32, AmdGpu::NumberFormat::Float, 20, ImageType::Color3D, 15},
        {"32768 samples", AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, 14,
         ImageType::Color2DMsaaArray, 15},
        {"unknown tile mode", AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unorm, 28, ImageType::Color2D, 0},
        {"unknown format pair", AmdGpu::DataFormat::Format8_8_8_8, AmdGpu::NumberFormat::Unscaled, 14,
         ImageType::Color2D, 0},
    };
    // One 16384x16384 slice at 16 bytes per pixel is already 2^14 * 2^14 * 2^4 = 2^32 bytes, which
    // a 32-bit size would wrap to 0. The depth field then adds up to 8192 layers, and for the MSAA
    // row a last level of 15 means 1 << 15 samples.
    for (const Row& r : rows) {
        AmdGpu::Image t = Texture(16384, 16384, TileMode::Thin2DThin, r.type);
        t.data_format = static_cast<u32>(r.data);
        t.num_format = static_cast<u32>(r.number);
        t.tiling_index = r.tile_mode;
        t.last_level = r.last_level;
        t.depth = 8191;
        t.pitch = 16383;
        t.pow2pad = 1;
        t.alt_tile_mode = 1;
        const ImageInfo info = Describe(t);
        EXPECT_FALSE(info.IsValid()) << r.name;
        // A refused info must not keep a partly computed size.
        EXPECT_EQ(info.guest_size, 0u) << r.name;
    }

    // A width whose pitch would round up past 2^32, an address past 2^40.
    EXPECT_FALSE((ImageInfo{VideoCore::DisplayBufferAttributes{0x80000000u, 0, 4294967295u, 720}, 0x4000000})
                     .IsValid());
    // Adding the image size to this address would also wrap past 2^64.
    EXPECT_FALSE(
        (ImageInfo{VideoCore::DisplayBufferAttributes{0x80000000u, 0, 1280, 720}, 0xFFFFFFFFFFFFF000ull}).IsValid());
    // The counterpart that must pass: a 16384-pixel width is accepted when the total stays small.
    EXPECT_TRUE((ImageInfo{VideoCore::DisplayBufferAttributes{0x80000000u, 1, 16384, 16}, 0x4000000}).IsValid());

    // The registers give a pitch of 2048 * 8 = 16384 and 2^22 * 64 = 2^28 pixels per slice. At 16
    // bytes each that is 2^32 before the 2048 layers and 8 fragments are counted.
    AmdGpu::ColorBuffer cb{};
    cb.pitch.tile_max = 0x7FF;
    cb.slice.tile_max = 0x3FFFFF;
    cb.view.slice_max = 0x7FF;
    cb.info.format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
    cb.info.number_type = 7;
    cb.attrib.tile_mode_index = static_cast<u32>(TileMode::Thin2DThin);
    cb.attrib.num_fragments = 3;
    EXPECT_FALSE((ImageInfo{cb, AmdGpu::CbDbExtent{}}).IsValid());
    // Linear targets read the view register as an offset instead of a slice range, so the refusal
    // is checked for that reading too.
    cb.info.linear_general = 1;
    EXPECT_FALSE((ImageInfo{cb, AmdGpu::CbDbExtent{}}).IsValid());

    AmdGpu::DepthBuffer db{};
    db.z_info.format = 3;
    db.z_info.num_samples = 3;
    db.depth_size.raw = 0x3FFFFF;
    db.depth_slice.slice_tile_max = 0x3FFFFF;
    EXPECT_FALSE((ImageInfo{db, 2048, 0, AmdGpu::CbDbExtent{}, false}).IsValid());
}

} // namespace
