// Guest image descriptions from colour targets, depth targets, display
// buffers and texture descriptors, and the comparisons between them.
#include "video_core/texture_cache/image_info.h"

#include <algorithm>
#include <limits>

#include "common/logging/log.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/no_msaa.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/device/liverpool_to_vk.h"
#include "video_core/texture_cache/format_compatibility.h"
#include "video_core/texture_cache/surface_layout.h"

namespace VideoCore {
namespace {

using AmdGpu::DataFormat;
using AmdGpu::ImageType;
using AmdGpu::NumberFormat;
using AmdGpu::TileMode;

// ImageInfo keeps guest_size and the MipInfo fields in 32 bits, so the constructors compute sizes
// in u64 and compare them with this limit before narrowing. Skipping the comparison would let an
// oversized surface wrap to a small size.
constexpr u64 kMaxGuestSize = std::numeric_limits<u32>::max();
// Guest addresses are below 2^40.
constexpr u64 kGuestAddressLimit = u64{1} << 40;

// The guest runs as the base console model, whose kernel never reports the
// enhanced mode, so the alternate tile layout never applies.
constexpr bool kEnhancedConsoleMode = false;

// Guest registers and descriptors reach here unvalidated: a tile mode
// outside the hardware's table would stop the process in the tiling lookups.
bool IsKnownTileMode(TileMode mode) {
    // An empty name from the lookup is what marks a mode as unknown. The colour and texture
    // constructors ask this before they derive the array mode from the tile mode.
    return !AmdGpu::NameOf(mode).empty();
}

// Anything other than these two display modes counts as tiled, and that choice also selects the
// size rule of a colour target.
bool IsLinearTileMode(TileMode mode) {
    return mode == TileMode::DisplayLinearAligned || mode == TileMode::DisplayLinearGeneral;
}

bool IsBlockFormat(DataFormat format) {
    const u32 v = static_cast<u32>(format);
    // The range test relies on BC1 to BC7 having consecutive values in the enum.
    return v >= static_cast<u32>(DataFormat::FormatBc1) && v <= static_cast<u32>(DataFormat::FormatBc7);
}

// The host format of a guest pair after both remaps; Undefined for a pair
// without a host form (logged, since it comes from guest data).
vk::Format ChooseSurfaceFormat(DataFormat data, NumberFormat number) {
    // The number remap receives the guest data format, not the remapped one. LookupFormat in
    // image_view.cpp passes the same pair, so a view and an image built from one descriptor reach
    // the same host format; change both together.
    const DataFormat remapped = RemapDataFormat(data);
    const vk::Format format =
        Vulkan::LiverpoolToVK::TrySurfaceFormat(remapped, AmdGpu::RemapNumberFormat(number, data));
    // An invalid data format also yields eUndefined but is not logged. The callers refuse the
    // description in both cases.
    if (format == vk::Format::eUndefined && data != DataFormat::FormatInvalid) {
        LOG_ERROR("Render.Vulkan", "Unknown data_format={} and num_format={}", static_cast<u32>(data),
                  static_cast<u32>(number));
    }
    return format;
}

u32 RoundUp(u64 value, u64 align) {
    // The sum is formed in 64 bits and narrowed last. For example 1366 aligned to 128 is 1493 /
    // 128 = 11, times 128 = 1408, while 1920 is already 15 * 128 and stays.
    return static_cast<u32>((value + align - 1) / align * align);
}

// Extents and pitches of a block-compressed side count 4x4 blocks.
u32 Shifted(u32 value, u32 shift, bool clamp = true) {
    // The shift truncates, and the clamp keeps small mips at one texel or block: a width of 4 at
    // shift 3 gives 0, returned as 1. MipOf turns the clamp off for pitches, where a zero has to
    // stay distinguishable from one.
    const u32 v = value >> shift;
    return clamp ? std::max(v, 1u) : v;
}

bool SameType(const ImageInfo& a, const ImageInfo& b) {
    // The constructors reduce cubes, arrays and multisampled types to their base type, so a cube
    // and a 2D array compare equal here.
    return a.type == b.type;
}

} // namespace

// The remap changes the order in which components sit in the texel but not the texel's width. For
// 11_11_10 and 10_10_10_2, RemapSwizzle in image_view.cpp reorders the component selects to match,
// so an entry changed here may need a change there.
AmdGpu::DataFormat RemapDataFormat(AmdGpu::DataFormat format) {
    switch (format) {
    case DataFormat::Format11_11_10:
        return DataFormat::Format10_11_11;
    case DataFormat::Format10_10_10_2:
        return DataFormat::Format2_10_10_10;
    case DataFormat::Format5_5_5_1:
        return DataFormat::Format1_5_5_5;
    default:
        return format;
    }
}

// Both host formats returned here take 32 bits per texel, which the display buffer constructor
// relies on when it sets num_bits to 32. A format of another width would need that constant
// changed too.
vk::Format ConvertPixelFormat(u32 video_out_format) {
    switch (video_out_format) {
    case 0x80000000u:
    case 0x80002200u:
        return vk::Format::eR8G8B8A8Srgb;
    case 0x88000000u:
    case 0x88060000u:
    case 0x88740000u:
        return vk::Format::eA2B10G10R10UnormPack32;
    default:
        return vk::Format::eUndefined;
    }
}

// The promotion keeps the texel width, 32 bits to D32 and 16 bits to D16, so num_bits and the
// guest size stay right whether or not a format is promoted. Undefined tells the caller to keep
// the colour format.
vk::Format PromoteFormatToDepth(vk::Format format) {
    switch (format) {
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
        return vk::Format::eD32Sfloat;
    case vk::Format::eR16Unorm:
        return vk::Format::eD16Unorm;
    default:
        return vk::Format::eUndefined;
    }
}

// Fields filled in before the refusal keep their values, so a refused description can still carry
// an address and extent. Callers must test IsValid rather than look for default values.
void ImageInfo::Refuse() {
    refused = true;
    guest_size = 0;
}

ImageInfo::ImageInfo(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent extent) {
    tile_mode = buffer.GetTileMode();
    if (!IsKnownTileMode(tile_mode)) {
        LOG_ERROR("Render.Vulkan", "Colour target with unknown tile mode {}", static_cast<u32>(tile_mode));
        Refuse();
        return;
    }
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    props.is_tiled = !IsLinearTileMode(tile_mode);

    const DataFormat data = buffer.GetDataFormat();
    const u32 number_type = buffer.info.number_type;
    // Colour registers encode sRGB as 6, which is translated by hand; the other codes are cast
    // straight to NumberFormat. The ImageViewInfo constructor for colour targets repeats this rule
    // and must agree with it.
    const NumberFormat number = number_type == 6 ? NumberFormat::Srgb : static_cast<NumberFormat>(number_type);
    pixel_format = ChooseSurfaceFormat(data, number);
    if (pixel_format == vk::Format::eUndefined) {
        Refuse();
        return;
    }
    // num_fragments is the guest's count and scales the guest size. num_samples describes the host
    // image and drops to 1 when no_msaa is set, so the two must not be swapped in size
    // calculations.
    num_fragments = buffer.NumSamples();
    num_samples = AmdGpu::no_msaa ? 1 : num_fragments;
    num_bits = AmdGpu::NumBitsPerBlock(RemapDataFormat(data));
    type = ImageType::Color2D;

    // The register holds the pitch in 8-texel tiles, less one: 239 gives 240 * 8 = 1920 texels.
    pitch = (buffer.pitch.tile_max + 1) * 8;
    // The slice register counts 64-texel tiles, less one. With 32639 the slice has 32640 * 64 =
    // 2088960 elements, and at pitch 1920 the padded height is 1088.
    const u64 slice_elements = (u64{buffer.slice.tile_max} + 1) * 64;
    const u32 slice_height = static_cast<u32>(slice_elements / pitch);
    // A zero extent means that no real size is known, so the padded pitch and height stand in for
    // it. With a known extent, width and height may be smaller than the padded layout, which is
    // why the sizes below use slice_elements and slice_height.
    if (extent.raw != 0) {
        width = extent.width;
        height = extent.height;
    } else {
        width = pitch;
        height = slice_height;
    }
    depth = 1;
    // Layers are counted from slice 0 up to the last visible slice, not from slice_start. The
    // first slice belongs to the view, so targets that differ only in it describe the same layers.
    layers = buffer.view.slice_max + 1;

    // The address registers hold units of 256 bytes, hence the shift by 8. A metadata address of 0
    // records that the feature is off for this target.
    cmask_addr = buffer.info.fast_clear ? u64{buffer.cmask_base_address} << 8 : 0;
    fmask_addr = buffer.info.compression ? u64{buffer.fmask_base_address} << 8 : 0;
    guest_address = u64{buffer.base_address} << 8;
    // In linear general mode the low byte of the view register supplies the address bits below
    // 256. That is why the matching view constructor takes slice 0 instead of reading slice_start.
    if (buffer.info.linear_general) {
        guest_address |= buffer.view.raw & 0xFFu;
    }

    u64 size;
    if (props.is_tiled) {
        // The registers already include the tiling padding, so a product suffices: 2088960
        // elements of 32 bits, one fragment and one layer give 8355840 bytes.
        size = u64{num_bits / 8} * slice_elements * num_fragments * layers;
    } else {
        // A linear surface is padded by hand. Here b is bytes per element, a the pitch alignment
        // in elements (64 bytes, at least 8 elements) and s the slice alignment (256 bytes, at
        // least 64 elements). For 32 bits these are 4, 16 and 64.
        const u64 b = (num_bits + 7) / 8;
        const u64 a = std::max<u64>(64 / b, 8);
        const u64 s = std::max<u64>(256 / b, 64);
        const u64 p = (u64{pitch} + a - 1) / a * a;
        u64 n = u64{num_fragments} * p * slice_height;
        // The pitch grows by one alignment step at a time until the slice is a multiple of s. At
        // 32 bits with pitch 40 and height 1, p is 48 and n is 48; one step of 16 makes 64
        // elements, or 256 bytes per layer. A slice height of 0 gives n = 0 and leaves the loop at
        // once.
        while (n % s != 0) {
            n += u64{num_fragments} * slice_height * a;
        }
        size = u64{layers} * ((num_bits * n + 7) / 8);
    }
    // slice_height is 0 when the slice register covers fewer elements than one row of the pitch.
    // Such a target has no usable layout even if the extent gives it a height.
    if (size > kMaxGuestSize || width == 0 || height == 0 || slice_height == 0) {
        LOG_ERROR("Render.Vulkan", "Colour target {:#x} of {}x{}, {} layers refused: {} bytes", guest_address,
                  width, height, layers, size);
        Refuse();
        return;
    }
    guest_size = static_cast<u32>(size);
    // A colour target describes a single level, so the layout is written directly here and
    // UpdateSize is not called.
    mips_layout[0] = {guest_size, pitch, slice_height, 0};
    levels = 1;
    alt_tile = kEnhancedConsoleMode && buffer.info.alt_tile_mode;
}

ImageInfo::ImageInfo(const AmdGpu::DepthBuffer& buffer, u32 num_slices, u64 htile_address,
                     AmdGpu::CbDbExtent extent, bool write_buffer) {
    using ZFormat = AmdGpu::DepthBuffer::ZFormat;
    tile_mode = static_cast<TileMode>(buffer.z_info.tile_mode_index);
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    type = ImageType::Color2D;
    props.is_tiled = 1;
    props.is_depth = 1;
    props.has_stencil = buffer.stencil_info.format != 0;
    const ZFormat z_format = buffer.GetZFormat();
    // A target without a valid depth format has no guest size rule: it is
    // never given an image.
    if (z_format != ZFormat::Z16 && z_format != ZFormat::Z32Float) {
        LOG_ERROR("Render.Vulkan", "Depth target with Z format {} refused", static_cast<u32>(z_format));
        Refuse();
        return;
    }
    pixel_format = Vulkan::LiverpoolToVK::DepthFormat(z_format, buffer.GetStencilFormat());
    num_fragments = buffer.NumSamples();
    num_samples = AmdGpu::no_msaa ? 1 : num_fragments;
    const bool is_32 = z_format == ZFormat::Z32Float;
    // These are the bits of the depth plane alone. Stencil lies at its own address and is left out
    // of num_bits and guest_size.
    num_bits = is_32 ? 32 : 16;

    pitch = (buffer.depth_size.pitch_tile_max + 1) * 8;
    const u32 register_height = (buffer.depth_size.height_tile_max + 1) * 8;
    if (extent.raw != 0) {
        width = extent.width;
        height = extent.height;
    } else {
        width = pitch;
        height = register_height;
    }
    depth = 1;
    layers = num_slices;
    htile_addr = buffer.z_info.tile_surface_enable ? htile_address : 0;
    // Depth and stencil have separate read and write bases. The caller's flag selects the same
    // side for both, so the two planes belong to one use of the target.
    guest_address = u64{write_buffer ? buffer.z_write_base : buffer.z_read_base} << 8;
    stencil_addr = u64{write_buffer ? buffer.stencil_write_base : buffer.stencil_read_base} << 8;
    // Stencil takes one byte per texel over the padded pitch: 1080 lines at pitch 1920 give
    // 2073600 bytes.
    stencil_size = height * pitch;

    // The slice register counts 64-texel tiles, less one. With 32639, 32-bit depth, one fragment
    // and one slice, this is 32640 * 4 * 64 = 8355840 bytes. The first factor is 64-bit, so the
    // product is formed wide, and a zero slice count shows up as size 0 and is refused below.
    const u64 size = (u64{buffer.depth_slice.slice_tile_max} + 1) * (is_32 ? 4 : 2) * num_fragments *
                     num_slices * 64;
    if (size > kMaxGuestSize || size == 0 || width == 0 || height == 0) {
        LOG_ERROR("Render.Vulkan", "Depth target {:#x} of {}x{}, {} slices refused: {} bytes", guest_address,
                  width, height, num_slices, size);
        Refuse();
        return;
    }
    guest_size = static_cast<u32>(size);
    mips_layout[0] = {guest_size, pitch, register_height, 0};
    levels = 1;
}

ImageInfo::ImageInfo(const DisplayBufferAttributes& attributes, u64 cpu_address) {
    // Mode 0 is the tiled layout, and every other value is treated as linear. The pitch rule below
    // separately singles out mode 1.
    const bool tiled = attributes.tiling_mode == 0;
    tile_mode = tiled ? TileMode::Display2DThin : TileMode::DisplayLinearAligned;
    props.is_tiled = tiled;
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    pixel_format = ConvertPixelFormat(attributes.pixel_format);
    type = ImageType::Color2D;
    width = attributes.width;
    height = attributes.height;
    num_bits = 32;
    guest_address = cpu_address;
    // Checked before the pitch is rounded up: a width near 2^32 would wrap
    // it to 0. No display is larger than an image dimension may be, and
    // none lies outside the guest's 2^40 bytes.
    constexpr u32 kMaxDisplayExtent = 16384;
    if (pixel_format == vk::Format::eUndefined || width == 0 || height == 0 || width > kMaxDisplayExtent ||
        height > kMaxDisplayExtent || cpu_address >= kGuestAddressLimit) {
        LOG_ERROR("Render.Vulkan", "Display buffer {:#x} with pixel format {:#x}, {}x{} refused", cpu_address,
                  attributes.pixel_format, width, height);
        Refuse();
        return;
    }
    // In mode 1 the rows are unpadded and the pitch is the width. Otherwise rows are padded to 128
    // texels, so a width of 1366 has a pitch of 1408.
    pitch = attributes.tiling_mode == 1 ? width : RoundUp(width, 128);
    // This comes last because the layout is derived from the fields set above. It can itself
    // refuse the description, so a caller still has to check IsValid.
    UpdateSize();
}

ImageInfo::ImageInfo(const AmdGpu::Image& image, const Shader::ImageResource& resource) {
    tile_mode = image.GetTileMode();
    const DataFormat data = image.GetDataFormat();
    // Both raw fields are checked before anything is derived from them, since the array mode,
    // format and bit width lookups below take them as input.
    if (!IsKnownTileMode(tile_mode) || static_cast<u32>(data) > AmdGpu::kMaxDataFormat) {
        LOG_ERROR("Render.Vulkan", "Texture with tile mode {} and data format {} refused",
                  static_cast<u32>(tile_mode), static_cast<u32>(data));
        Refuse();
        return;
    }
    array_mode = AmdGpu::GetArrayMode(tile_mode);
    props.is_tiled = !IsLinearTileMode(tile_mode);

    pixel_format = ChooseSurfaceFormat(data, image.GetNumberFormat());
    if (resource.is_depth) {
        const vk::Format promoted = PromoteFormatToDepth(pixel_format);
        // A depth-sampled colour format without a depth form stays a colour
        // image: a depth aspect on it would be no valid view.
        if (promoted != vk::Format::eUndefined) {
            pixel_format = promoted;
            props.is_depth = 1;
        }
    }

    const ImageType raw_type = image.GetType();
    // The image keeps just its dimensionality. Cube faces and array elements become layers, and
    // samples go to num_fragments, so views of different kinds can match one cached image. The
    // view description keeps the finer type.
    switch (raw_type) {
    case ImageType::Cube:
    case ImageType::Color2DArray:
    case ImageType::Color2DMsaa:
    case ImageType::Color2DMsaaArray:
        type = ImageType::Color2D;
        break;
    case ImageType::Color1DArray:
        type = ImageType::Color1D;
        break;
    default:
        type = raw_type;
        break;
    }
    const bool is_3d = raw_type == ImageType::Color3D;
    const bool is_msaa = raw_type == ImageType::Color2DMsaa || raw_type == ImageType::Color2DMsaaArray;
    props.is_volume = is_3d;
    props.is_pow2 = image.pow2pad;
    props.is_block = IsBlockFormat(data);

    width = image.Width();
    height = image.Height();
    // The descriptor's depth, pitch and last level fields hold the value less one. The depth field
    // gives depth slices for a 3D image and array elements or cubes otherwise, so just one of
    // depth and layers is taken from it.
    const u32 d = static_cast<u32>(image.depth) + 1;
    depth = is_3d ? d : 1;
    pitch = static_cast<u32>(image.pitch) + 1;
    levels = is_msaa ? 1 : static_cast<u32>(image.last_level) + 1;
    if (is_3d) {
        layers = 1;
    } else {
        // For a cube the field counts whole cubes of six faces: two cubes give 12 layers, and
        // power-of-two padding raises that to 16. ImageViewInfo repeats this calculation, and the
        // two must stay in step.
        layers = raw_type == ImageType::Cube ? 6 * d : d;
        if (props.is_pow2) {
            layers = NextPow2(layers);
        }
    }
    // A multisampled descriptor has no mips and reuses last_level as the base-2 logarithm of the
    // sample count: 2 means 4 fragments and one level.
    num_fragments = is_msaa ? 1u << image.last_level : 1;
    num_samples = AmdGpu::no_msaa ? 1 : num_fragments;
    num_bits = AmdGpu::NumBitsPerBlock(RemapDataFormat(data));

    guest_address = image.Address();
    if (image.alt_tile_mode && data != DataFormat::FormatInvalid && AmdGpu::IsMacroTiled(array_mode)) {
        // The macro-tile mode is defined for up to 16 samples and elements of
        // 1..128 bits making a tile of 64 bytes or more; outside that there
        // are no bank bits to take.
        const u32 bpe = AmdGpu::NumBitsPerElement(RemapDataFormat(data));
        if (num_fragments <= 16 && bpe >= 1 && bpe <= 128) {
            const u32 mode = static_cast<u32>(AmdGpu::CalculateMacrotileMode(tile_mode, bpe, num_fragments));
            if (mode < 16) {
                const u32 banks = AmdGpu::GetAltNumBanks(static_cast<AmdGpu::MacroTileMode>(mode));
                // The bank bits come from the address just above its low 12 bits, with the bank
                // count less one as mask. With 8 banks, an address of 0x1D000 gives 0x1D & 7 = 5.
                bank_swizzle = static_cast<u8>((guest_address >> 12) & (banks - 1));
            }
        }
    }
    alt_tile = kEnhancedConsoleMode && image.alt_tile_mode;

    // An undefined format is handled this late so that the refused description still carries its
    // address and extent.
    if (pixel_format == vk::Format::eUndefined) {
        Refuse();
        return;
    }
    UpdateSize();
}

bool ImageInfo::IsCompatible(const ImageInfo& other) const {
    // The format test runs in both directions, so the result does not depend on which image is the
    // argument. num_bits is compared as well, since equal bits per block are what let the two
    // share guest bytes.
    return IsVulkanFormatCompatible(pixel_format, other.pixel_format) &&
           IsVulkanFormatCompatible(other.pixel_format, pixel_format) && num_samples == other.num_samples &&
           num_bits == other.num_bits;
}

int ImageInfo::MipOf(const ImageInfo& container) const {
    if (!IsCompatible(container) || array_mode != container.array_mode || levels != 1) {
        return -1;
    }
    // Block-compressed sides are measured in 4x4 blocks, so a BC image can match a colour image
    // with one texel per block. A 256x256 BC1 level is 64x64 blocks and compares equal in extent
    // to a 64x64 image of 64-bit texels.
    const u32 own_shift = props.is_block ? 2 : 0;
    const u32 container_shift = container.props.is_block ? 2 : 0;
    const u32 levels_to_check = std::min(container.levels, kMaxLevels);
    for (u32 i = 0; i < levels_to_check; ++i) {
        const MipInfo& m = container.mips_layout[i];
        const u64 start = container.guest_address + m.offset;
        // The start address must fall inside the level's bytes. A level that does not contain it
        // is skipped and the search goes on.
        if (guest_address < start || guest_address >= start + m.size) {
            continue;
        }
        // A level's size covers all its layers, so size over layers is the stride between them,
        // and the address must sit on such a boundary. A 3D container has one layer, so there the
        // address has to be the level's start.
        const u64 slice = container.layers == 0 ? 0 : m.size / container.layers;
        if (slice == 0 || (guest_address - start) % slice != 0) {
            continue;
        }
        if (Shifted(pitch, own_shift, false) != Shifted(m.pitch, container_shift, false)) {
            continue;
        }
        // The address and pitch have already placed the image in this level, so a differing extent
        // ends the search instead of trying the next level.
        if (Shifted(container.width, container_shift + i) != Shifted(width, own_shift) ||
            Shifted(container.height, container_shift + i) != Shifted(height, own_shift)) {
            return -1;
        }
        // A 2D array may stand for a level of a 3D image if its layers equal the level's depth: a
        // depth of 16 at level 2 needs 4 layers.
        if (container.type == ImageType::Color3D && type == ImageType::Color2D) {
            return std::max(container.depth >> i, 1u) == layers ? static_cast<int>(i) : -1;
        }
        return SameType(*this, container) ? static_cast<int>(i) : -1;
    }
    return -1;
}

int ImageInfo::SliceOf(const ImageInfo& container, int mip) const {
    if (!IsCompatible(container) || !SameType(*this, container) || mip < 0 ||
        static_cast<u32>(mip) >= std::min(container.levels, kMaxLevels)) {
        return -1;
    }
    const u32 level = static_cast<u32>(mip);
    const u32 own_shift = props.is_block ? 2 : 0;
    const u32 container_shift = container.props.is_block ? 2 : 0;
    const MipInfo& m = container.mips_layout[level];
    // Extents are compared with the container's level, while the pitch comes from the level's own
    // layout, which already holds the padded value and so takes no level shift.
    if (Shifted(width, own_shift) != Shifted(container.width, container_shift + level) ||
        Shifted(height, own_shift) != Shifted(container.height, container_shift + level) ||
        Shifted(pitch, own_shift) != Shifted(m.pitch, container_shift)) {
        return -1;
    }
    const u64 slice = container.layers == 0 ? 0 : m.size / container.layers;
    // The image must cover a whole number of the container's slices. The zero checks come first
    // because both values are used as divisors.
    if (slice == 0 || guest_size == 0 || guest_size % slice != 0) {
        return -1;
    }
    // An address below the level's start wraps to a huge unsigned distance. Since guest_size fits
    // 32 bits, the quotient then exceeds the int range and the check at the end returns -1.
    const u64 d = guest_address - container.guest_address - m.offset;
    if (d % guest_size != 0) {
        return -1;
    }
    // The distance is counted in units of this image's size: a one-layer image of 65536 bytes
    // lying 196608 bytes past the level's start gives 3.
    const u64 index = d / guest_size;
    return index > static_cast<u64>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(index);
}

std::optional<Extent3D> GetAliasCopyExtent(const ImageInfo& lhs, const ImageInfo& rhs) {
    // The copy is texel for texel, so both sides must place a texel at the same guest byte. That
    // needs the same address, element width, pitch and tiling state, including the bank swizzle.
    // Depth images are excluded altogether.
    if (lhs.guest_address != rhs.guest_address || lhs.num_bits != rhs.num_bits ||
        lhs.num_samples != rhs.num_samples || lhs.props.is_depth || rhs.props.is_depth ||
        lhs.props.is_pow2 != rhs.props.is_pow2 || lhs.props.is_block != rhs.props.is_block ||
        lhs.type != rhs.type || lhs.pitch != rhs.pitch || lhs.tile_mode != rhs.tile_mode ||
        lhs.array_mode != rhs.array_mode || lhs.bank_swizzle != rhs.bank_swizzle || lhs.alt_tile != rhs.alt_tile) {
        return std::nullopt;
    }
    if (lhs.pixel_format == rhs.pixel_format) {
        if (lhs.levels != 1 || rhs.levels != 1) {
            return std::nullopt;
        }
        // With equal formats, lhs may be larger than rhs, and the copy then fills the whole of
        // rhs. Layers take part in the test but are not part of the returned extent.
        if (lhs.layers >= rhs.layers && lhs.width >= rhs.width && lhs.height >= rhs.height &&
            lhs.depth >= rhs.depth) {
            return Extent3D{rhs.width, rhs.height, rhs.depth};
        }
        // Uncompressed images that fail the containment test still reach the shared-rows case
        // below; block-compressed ones stop here.
        if (lhs.props.is_block) {
            return std::nullopt;
        }
    } else if (lhs.props.is_block || lhs.levels > 1 || rhs.levels > 1) {
        return std::nullopt;
    }
    // Flat images of equal width share their leading rows, even when lhs is the shorter one or the
    // formats differ within a compatible class. Sizes of 1920x1080 and 1920x1088 give 1920x1080x1.
    if (lhs.layers == 1 && rhs.layers == 1 && lhs.depth == 1 && rhs.depth == 1 && lhs.width == rhs.width &&
        IsVulkanFormatCompatible(lhs.pixel_format, rhs.pixel_format)) {
        return Extent3D{lhs.width, std::min(lhs.height, rhs.height), 1};
    }
    return std::nullopt;
}

} // namespace VideoCore
