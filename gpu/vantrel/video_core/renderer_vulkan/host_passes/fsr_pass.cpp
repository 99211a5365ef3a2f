/*
 * Records compute dispatches that upscale and sharpen an image, and keeps a ring of image sets for
 * their results. Create has to run first, as it builds the pipelines and the empty sets. Render
 * then takes the sets in turn, has CreateImages fill a set marked dirty, and dispatches with
 * constants computed by the static functions. RenderIntoFrame shares the pipeline layout but takes
 * no set, because it writes straight into the frame. The dirty flags and the current size tie the
 * two halves together: a new size marks the sets, and each is rebuilt when its turn comes.
 */
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>
#include <utility>

#include "common/assert.h"
#include "common/logging/log.h"
#include "host_shaders/fsr_easu.h"
#include "host_shaders/fsr_rcas.h"
#include "host_shaders/fsr_rcas_frame.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"
#include "video_core/renderer_vulkan/host_passes/host_marker.h"
#include "video_core/renderer_vulkan/host_passes/vk_frame.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/host_barrier.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan::HostPasses {

// A set starts dirty and without images, so they are allocated on its first use. The intermediary
// image carries EASU's result to RCAS when both run; the output image holds the last filter's
// result. Each view is declared after its image and is therefore destroyed before it.
struct FsrPass::Img {
    u8 id = 0;
    bool dirty = true;
    VideoCore::UniqueImage intermediary_image;
    vk::UniqueImageView intermediary_image_view;
    VideoCore::UniqueImage output_image;
    vk::UniqueImageView output_image_view;
};

namespace {

// Images and views both take this format; they have to agree, since the images are created without
// the flag for views of other formats.
constexpr vk::Format kFormat = vk::Format::eR16G16B16A16Sfloat;

// Half-float conversion by the float's sign and exponent: a base to which
// the mantissa, shifted right, is added. Exponents below the half range
// shift into denormals and then to zero; those above give 65504.
struct HalfTable {
    // The index is the float's top nine bits, the sign above the eight exponent bits, so entries
    // 256 to 511 serve the negative values.
    std::array<u16, 512> base{};
    std::array<u8, 512> shift{};
};

// Fills the positive half of the table by unbiased exponent and mirrors it with the sign bit set.
constexpr HalfTable MakeHalfTable() {
    HalfTable t;
    for (int i = 0; i < 256; ++i) {
        const int e = i - 127;
        u16 base = 0;
        // A shift of 24 removes the whole 23-bit mantissa, leaving the base alone. It stays in
        // force for exponents that are too small and for those that are too large.
        u8 shift = 24;
        // Below 2^-24 nothing is representable: base 0 gives a zero that keeps its sign.
        if (e < -24) {
        } else if (e < -14) {
            // Half denormals have no implicit leading one, so the base supplies it as an ordinary
            // bit. For e = -15 the base is 0x0200 and the shift 14: 1.5 * 2^-15 adds 0x0100 and
            // gives 0x0300, which is 768 * 2^-24.
            base = static_cast<u16>(0x0400 >> (-e - 14));
            shift = static_cast<u8>(-e - 1);
        } else if (e <= 15) {
            // Normal halves rebias the exponent from 127 to 15 and keep the top 10 of 23 mantissa
            // bits, hence the shift of 13. For e = 0 the base is 0x3C00, which is 1.0.
            base = static_cast<u16>((e + 15) << 10);
            shift = 13;
        } else {
            // Infinities and NaNs have e = 128 and land here too, so they also become the largest
            // finite half.
            base = 0x7BFF;
        }
        t.base[i] = base;
        t.shift[i] = shift;
        t.base[i + 256] = static_cast<u16>(base | 0x8000);
        t.shift[i + 256] = shift;
    }
    return t;
}

constexpr HalfTable kHalfTable = MakeHalfTable();

// Reinterprets the float without converting it, because the pushed blocks are arrays of words:
// 1.0f becomes 0x3F800000, not 1.
u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

// Describes a single-level, single-layer 2D image, which is what the range in ViewInfo covers. The
// undefined initial layout means a barrier has to move the image to another layout before a shader
// can use it.
vk::ImageCreateInfo ImageInfo(vk::Extent2D size, vk::ImageUsageFlags usage) {
    vk::ImageCreateInfo info{};
    info.imageType = vk::ImageType::e2D;
    info.format = kFormat;
    info.extent = vk::Extent3D{size.width, size.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = vk::SampleCountFlagBits::e1;
    info.tiling = vk::ImageTiling::eOptimal;
    info.usage = usage;
    info.sharingMode = vk::SharingMode::eExclusive;
    info.initialLayout = vk::ImageLayout::eUndefined;
    return info;
}

vk::ImageViewCreateInfo ViewInfo(vk::Image image) {
    vk::ImageViewCreateInfo info{};
    info.image = image;
    info.viewType = vk::ImageViewType::e2D;
    info.format = kFormat;
    info.subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    return info;
}

} // namespace

// The constructor and destructor are defined here because the vector of Img needs the complete
// type, which the header only declares.
FsrPass::FsrPass() = default;
FsrPass::~FsrPass() = default;

// Builds what stays the same for all sizes: sampler, layouts and pipelines. Images wait until
// Render knows the output size. The scheduler pointer is kept without ownership and has to outlive
// its use in CreateImages.
void FsrPass::Create(vk::Device device_, VmaAllocator_T* allocator, u32 num_images_, Scheduler* retire) {
    device = device_;
    // A request for 0 sets still gives one, so Render has a set to take.
    num_images = num_images_ < 1 ? 1 : num_images_;
    retire_scheduler = retire;

    vk::SamplerCreateInfo sampler_info{};
    sampler_info.magFilter = vk::Filter::eLinear;
    sampler_info.minFilter = vk::Filter::eLinear;
    sampler_info.mipmapMode = vk::SamplerMipmapMode::eNearest;
    sampler_info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.addressModeW = vk::SamplerAddressMode::eClampToEdge;
    sampler_info.mipLodBias = 0.0f;
    sampler_info.anisotropyEnable = vk::False;
    sampler_info.maxAnisotropy = 1.0f;
    sampler_info.compareEnable = vk::False;
    sampler_info.minLod = -1000.0f;
    sampler_info.maxLod = 1000.0f;
    sampler_info.borderColor = vk::BorderColor::eFloatTransparentBlack;
    sampler_info.unnormalizedCoordinates = vk::False;
    sampler = Check<"create upscaling sampler">(device.createSamplerUnique(sampler_info));

    // The sampler is created before the set layout because the layout builds it in. The binding
    // refers to it by pointer, so the handle needs an address that lasts until the layout is
    // created.
    const vk::Sampler immutable = *sampler;
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{0, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{1, vk::DescriptorType::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{2, vk::DescriptorType::eSampler, 1, vk::ShaderStageFlagBits::eCompute,
                                       &immutable},
    };
    vk::DescriptorSetLayoutCreateInfo set_info{};
    // With push descriptors the bindings are recorded in the command buffer itself. No pool is
    // needed, and a later frame cannot overwrite a set that an earlier one still uses.
    set_info.flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR;
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    descriptor_set_layout =
        Check<"create fsr descriptor set layout">(device.createDescriptorSetLayoutUnique(set_info));

    // One range of 80 bytes serves the three pipelines, so the same push works whichever is bound.
    // It fits in the 128 bytes that every Vulkan device offers.
    const vk::PushConstantRange push{vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants)};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &*descriptor_set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    pipeline_layout = Check<"fsp pipeline layout">(device.createPipelineLayoutUnique(layout_info));
    SetObjectName(device, *pipeline_layout, "fsr pipeline layout");

    // The modules, named after the source and variant, go once the
    // pipelines exist.
    easu_pipeline = Check<"fsp easu compute pipelines">(
        CreateComputePipeline(device, fsr_easu, *pipeline_layout, nullptr, "fsr.comp [EASU]"));
    SetObjectName(device, *easu_pipeline, "fsr easu pipeline");
    rcas_pipeline = Check<"fsp rcas compute pipelines">(
        CreateComputePipeline(device, fsr_rcas, *pipeline_layout, nullptr, "fsr.comp [RCAS]"));
    SetObjectName(device, *rcas_pipeline, "fsr rcas pipeline");
    rcas_frame_pipeline = Check<"fsp rcas frame compute pipelines">(CreateComputePipeline(
        device, fsr_rcas_frame, *pipeline_layout, nullptr, "fsr.comp [RCAS into the frame]"));
    SetObjectName(device, *rcas_frame_pipeline, "fsr rcas frame pipeline");

    // Starting from an empty list keeps a repeated call from adding to the old sets. The new ones
    // hold just the device and allocator; the id serves in the debug names.
    available_imgs.clear();
    available_imgs.reserve(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        available_imgs.push_back(Img{static_cast<u8>(i), true, VideoCore::UniqueImage{device, allocator}, {},
                                     VideoCore::UniqueImage{device, allocator}, {}});
    }
}

// Upscaling needs both dimensions to grow: 1280x720 to 1920x1080 qualifies, 1280x720 to 1920x720
// does not. A smaller or mixed output therefore never runs, whatever the settings, and equal sizes
// depend on RCAS alone.
bool FsrPass::Runs(const Settings& settings, vk::Extent2D input_size, vk::Extent2D output_size) {
    const bool larger = output_size.width > input_size.width && output_size.height > input_size.height;
    return (larger && settings.enable) || (output_size == input_size && settings.use_rcas);
}

u16 FsrPass::HalfBits(f32 value) {
    const u32 bits = Bits(value);
    const u32 index = bits >> 23;
    // For 1.5f, bits 0x3FC00000, the index is 127, the base 0x3C00 and the shift 13. The mantissa
    // 0x400000 becomes 0x0200, and the sum is 0x3E00.
    return static_cast<u16>(kHalfTable.base[index] + ((bits & 0x7FFFFF) >> kHalfTable.shift[index]));
}

// Const0 maps an output pixel to an input position as pixel * scale + offset, with half a texel
// taken off so that centres line up. For widths 1280 to 1920 the scale is 0.6667 and the offset
// 640 / 1920 - 0.5 = -0.1667. All four extents have to be non-zero, as their reciprocals are
// taken.
FsrPass::Constants FsrPass::EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size, bool square) {
    const f32 iw = static_cast<f32>(input_size.width);
    const f32 ih = static_cast<f32>(input_size.height);
    const f32 ow = static_cast<f32>(output_size.width);
    const f32 oh = static_cast<f32>(output_size.height);
    Constants c;
    // The offsets in one rounding, as a fused multiply-add gives them.
    c.const0 = {Bits(iw * (1.0f / ow)), Bits(ih * (1.0f / oh)), Bits(std::fma(iw * 0.5f, 1.0f / ow, -0.5f)),
                Bits(std::fma(ih * 0.5f, 1.0f / oh, -0.5f))};
    // These three rows hold offsets in normalized coordinates, counted in input texels: (1, 1) as
    // the texel size, then (1, -1), (-1, 2), (1, 2) and (0, 4). They depend on the input size
    // alone.
    c.const1 = {Bits(1.0f / iw), Bits(1.0f / ih), Bits(1.0f / iw), Bits(-1.0f / ih)};
    c.const2 = {Bits(-1.0f / iw), Bits(2.0f / ih), Bits(1.0f / iw), Bits(2.0f / ih)};
    c.const3 = {Bits(0.0f), Bits(4.0f / ih), Bits(0.0f), Bits(0.0f)};
    c.sample = {square ? 1u : 0u, 0, 0, 0};
    return c;
}

// An attenuation of 0 gives sharpness 1, and 1 gives 0.5. The second word then repeats the half
// 0x3800 in both its halves, as 0x38003800.
FsrPass::Constants FsrPass::RcasConstants(f32 attenuation, bool square) {
    const f32 sharpness = std::exp2(-attenuation);
    // Held as 32 bits so that the shift by 16 below keeps all its bits.
    const u32 half = HalfBits(sharpness);
    Constants c;
    c.const0 = {Bits(sharpness), half + (half << 16), 0, 0};
    c.sample = {square ? 1u : 0u, 0, 0, 0};
    return c;
}

FsrPass::Constants FsrPass::RcasFrameConstants(f32 attenuation, bool square,
                                               const PostProcessingPass::Settings& post) {
    // RcasConstants leaves the second and third rows at zero, so the post-processing values can
    // take them without disturbing the sharpness or the square flag.
    Constants c = RcasConstants(attenuation, square);
    c.const1 = {Bits(post.gamma), post.hdr, post.srgb_input, 0};
    c.const2 = {Bits(post.picture[0]), Bits(post.picture[1]), Bits(post.picture[2]), Bits(post.picture[3])};
    return c;
}

// The enable setting plays no part, because it governs upscaling and equal sizes need none.
bool FsrPass::SharpensIntoFrame(const Settings& settings, vk::Extent2D input_size, vk::Extent2D frame_size) {
    return settings.use_rcas && input_size == frame_size;
}

// An index past the sets throws, since at() checks the range.
bool FsrPass::IsDirty(u32 set) const {
    return available_imgs.at(set).dirty;
}

// Only marks the sets. Their old images stay until CreateImages replaces them, so work already
// recorded with them is not disturbed here. The position in the ring is kept as well.
void FsrPass::ResizeAndInvalidate(u32 width, u32 height) {
    cur_size = vk::Extent2D{width, height};
    for (u32 i = 0; i < num_images && i < available_imgs.size(); ++i) {
        available_imgs[i].dirty = true;
    }
}

// Replaces a set's images with ones of the current size. The dirty flag is cleared last, so a
// failure on the way leaves the set to be tried again at its next turn.
bool FsrPass::CreateImages(Img& img) const {
    // A preparation recorded some flips ago may still sample the old
    // images: with a scheduler they go once its current tick is done.
    if (img.intermediary_image || img.output_image) {
        // The closure takes over the handles, which lets the set receive new images while the old
        // ones await release. Views go before the images they refer to, and the lambda is mutable
        // because it changes its captures.
        auto release = [views = std::array{std::move(img.intermediary_image_view), std::move(img.output_image_view)},
                        images = std::array{std::move(img.intermediary_image), std::move(img.output_image)}]() mutable {
            for (vk::UniqueImageView& view : views) {
                view.reset();
            }
            for (VideoCore::UniqueImage& image : images) {
                image.Destroy();
            }
        };
        if (retire_scheduler) {
            retire_scheduler->DeferOperation(std::move(release));
        } else {
            release();
        }
    }
    img.intermediary_image_view.reset();
    img.output_image_view.reset();
    img.intermediary_image.Destroy();
    img.output_image.Destroy();

    using Usage = vk::ImageUsageFlagBits;
    // Both images take the output size, even the intermediary one, because EASU has already
    // upscaled by the time it writes there. EASU needs the storage usage and RCAS the sampled one.
    if (!img.intermediary_image.Create(ImageInfo(cur_size, Usage::eSampled | Usage::eStorage))) {
        return false;
    }
    SetObjectName(device, img.intermediary_image.image, "FSR Intermediary Image #{}", img.id);
    // If this second allocation fails, the first image stays in the set; the next attempt finds it
    // and releases it by the path above.
    if (!img.output_image.Create(ImageInfo(cur_size, Usage::eTransferSrc | Usage::eSampled | Usage::eStorage |
                                                         Usage::eColorAttachment))) {
        return false;
    }
    SetObjectName(device, img.output_image.image, "FSR Output Image #{}", img.id);

    img.intermediary_image_view = Check<"create fsr intermediary image view">(
        device.createImageViewUnique(ViewInfo(img.intermediary_image.image)));
    SetObjectName(device, *img.intermediary_image_view, "FSR Intermediary ImageView #{}", img.id);
    img.output_image_view =
        Check<"create fsr output image view">(device.createImageViewUnique(ViewInfo(img.output_image.image)));
    SetObjectName(device, *img.output_image_view, "FSR Output ImageView #{}", img.id);
    img.dirty = false;
    return true;
}

// Runs RCAS and the post-processing work in one dispatch. The ring and the current size stay
// untouched, so calls to this and to Render can alternate.
void FsrPass::RenderIntoFrame(vk::CommandBuffer cmdbuf, vk::ImageView input, const Frame& frame, Settings settings,
                              const PostProcessingPass::Settings& post) {
    const bool marked = BeginMarker(cmdbuf, "Host/FSR");
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    using Layout = vk::ImageLayout;
    // The source scope spans all commands because earlier work may still be reading the frame, and
    // the write has to wait for it. The undefined old layout spares keeping content that the
    // dispatch replaces.
    RecordBarriers(cmdbuf, std::array{ColourBarrier(frame.image, Layout::eUndefined, Layout::eGeneral,
                                                    Stage::eAllCommands, Access::eMemoryRead, Stage::eComputeShader,
                                                    Access::eShaderStorageWrite)});
    const vk::DescriptorImageInfo source_info{{}, input, Layout::eShaderReadOnlyOptimal};
    const vk::DescriptorImageInfo target_info{{}, frame.image_view, Layout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source_info},
        vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
    };
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, *rcas_frame_pipeline);
    // With HDR the colour is squared by RCAS and then passed through.
    const Constants constants = RcasFrameConstants(settings.rcas_attenuation, frame.is_hdr, post);
    cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants), &constants);
    // Rounding up covers a partial group at the edge: 1080 rows need 68 groups, where plain
    // division would give 67 and leave the last 8 rows unwritten.
    cmdbuf.dispatch((frame.width + 15) / 16, (frame.height + 15) / 16, 1);
    // The layout stays general, so this barrier serves purely to order and publish the writes.
    RecordBarriers(cmdbuf, std::array{ColourBarrier(frame.image, Layout::eGeneral, Layout::eGeneral,
                                                    Stage::eComputeShader, Access::eShaderStorageWrite,
                                                    Stage::eAllCommands, Access::eMemoryRead)});
    EndMarker(cmdbuf, marked);
}

// The returned view is not owned by the caller. When it belongs to a set, its content lasts until
// the ring comes round to that set again, so there should be as many sets as frames that can be in
// flight.
vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                              vk::Extent2D output_size, Settings settings, bool hdr) {
    // The check for an empty list also covers a call before Create and keeps the modulo below from
    // dividing by zero.
    if (!Runs(settings, input_size, output_size) || available_imgs.empty()) {
        return input;
    }
    // At equal sizes EASU would only resample the input onto its own
    // texels: RCAS alone sharpens the input.
    const bool easu = output_size != input_size;
    // Runs has passed, so at least one filter is on: unequal sizes imply enabled upscaling, and
    // equal ones imply that this is true.
    const bool rcas = settings.use_rcas;
    // The size starts at 0x0, so the first run comes through here as well. All sets are marked at
    // once, but each is rebuilt on its own turn.
    if (output_size != cur_size) {
        ResizeAndInvalidate(output_size.width, output_size.height);
    }
    Img& img = available_imgs[cur_image];
    // The ring advances before the images are made, so after a failure the next run tries the
    // following set. With three sets the order is 0, 1, 2, 0.
    cur_image = (cur_image + 1) % static_cast<u32>(available_imgs.size());
    if (img.dirty && !CreateImages(img)) {
        LOG_ERROR("Render.Vulkan", "FSR images of {}x{} could not be allocated; the frame is shown without FSR",
                  cur_size.width, cur_size.height);
        return input;
    }

    const bool marked = BeginMarker(cmdbuf, "Host/FSR");
    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    using Layout = vk::ImageLayout;
    // The groups follow the output size for both filters: 1920x1080 gives 120 by 68.
    const u32 groups_x = (cur_size.width + 15) / 16;
    const u32 groups_y = (cur_size.height + 15) / 16;
    // Records one filter without barriers of its own: the caller must already have the source in
    // the shader-read-only layout and the target in the general one.
    const auto dispatch = [&](vk::Pipeline pipeline, vk::ImageView source, vk::ImageView target,
                              const Constants& constants) {
        const vk::DescriptorImageInfo source_info{{}, source, Layout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{{}, target, Layout::eGeneral};
        // The sampler's binding holds the layout's immutable sampler, which
        // a write may not replace.
        const std::array writes{
            vk::WriteDescriptorSet{{}, 0, 0, 1, vk::DescriptorType::eSampledImage, &source_info},
            vk::WriteDescriptorSet{{}, 1, 0, 1, vk::DescriptorType::eStorageImage, &target_info},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *pipeline_layout, 0, writes);
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        cmdbuf.pushConstants(*pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants), &constants);
        cmdbuf.dispatch(groups_x, groups_y, 1);
    };

    if (!easu) {
        // RCAS alone leaves the intermediary image unused. The output's old content may be
        // dropped, as the dispatch covers the whole image.
        RecordBarriers(cmdbuf, std::array{ColourBarrier(img.output_image.image, Layout::eUndefined, Layout::eGeneral,
                                                        Stage::eComputeShader, Access::eShaderRead,
                                                        Stage::eComputeShader, Access::eShaderWrite)});
        dispatch(*rcas_pipeline, input, *img.output_image_view, RcasConstants(settings.rcas_attenuation, hdr));
    } else {
        // EASU writes directly to the output unless RCAS has to read its result; a filter cannot
        // use one image as source and target here, since the two bindings expect different
        // layouts.
        const vk::Image easu_target = rcas ? img.intermediary_image.image : img.output_image.image;
        const vk::ImageView easu_view = rcas ? *img.intermediary_image_view : *img.output_image_view;
        RecordBarriers(cmdbuf, std::array{ColourBarrier(easu_target, Layout::eUndefined, Layout::eGeneral,
                                                        Stage::eComputeShader, Access::eShaderRead,
                                                        Stage::eComputeShader, Access::eShaderWrite)});
        // With HDR the colour is squared once, by the last filter.
        dispatch(*easu_pipeline, input, easu_view, EasuConstants(input_size, output_size, hdr && !rcas));
        if (rcas) {
            // RCAS may not sample before EASU's writes are finished and visible, so the
            // intermediary image changes from written to read here. The output image gets its
            // first transition in the same batch, because EASU did not touch it on this path.
            RecordBarriers(cmdbuf,
                           std::array{ColourBarrier(img.intermediary_image.image, Layout::eGeneral,
                                                    Layout::eShaderReadOnlyOptimal, Stage::eComputeShader,
                                                    Access::eShaderStorageWrite, Stage::eComputeShader,
                                                    Access::eShaderRead),
                                      ColourBarrier(img.output_image.image, Layout::eUndefined, Layout::eGeneral,
                                                    Stage::eTopOfPipe, Access::eNone, Stage::eComputeShader,
                                                    Access::eShaderStorageWrite)});
            dispatch(*rcas_pipeline, *img.intermediary_image_view, *img.output_image_view,
                     RcasConstants(settings.rcas_attenuation, hdr));
        }
    }

    // The later reader's stage is not known here, so the result is made visible to shader reads in
    // all of them.
    RecordBarriers(cmdbuf, std::array{ColourBarrier(img.output_image.image, Layout::eGeneral,
                                                    Layout::eShaderReadOnlyOptimal, Stage::eComputeShader,
                                                    Access::eShaderStorageWrite, Stage::eAllCommands,
                                                    Access::eShaderRead)});
    EndMarker(cmdbuf, marked);
    return *img.output_image_view;
}

} // namespace Vulkan::HostPasses
