// The layer's checks without a device: the create and dispatch validators as
// tables of cases, the issue names, the frame-generation validators and
// entries, the tables behind dispatch and results, and the choice of the
// shared images' memory type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/fsr3/fsr3_context.h"

namespace {
namespace fsr3_validation {

using namespace Vulkan::Fsr3;

// Feeds records to the layer's checks and compares the answers exactly. The validators return a
// 64-bit mask with one bit for each kind of issue, so a case fails on an extra bit as well as on a
// missing one. The small builders make records that pass; a test then spoils a field or two and
// expects just the bits that follow. Names turns a mask back into text, which ties the bits to
// their names. The layer tests after them call the mapping and choice functions with plain values,
// and the context entries with arguments they must turn down.
ffxVkPortableUpscaleCreateInfo CreateInfo(uint32_t w, uint32_t h, uint32_t ow, uint32_t oh, uint32_t flags = 0) {
    return {sizeof(ffxVkPortableUpscaleCreateInfo), flags, w, h, ow, oh};
}

// A single-sampled colour image with one mip level and one layer, which the checks accept. The
// handle is a made-up number that serves only to be non-null, so the record must not reach a real
// Vulkan call.
ffxVkPortableResource Image(uint32_t w, uint32_t h, uint32_t usage) {
    ffxVkPortableResource r{};
    r.size = sizeof(r);
    r.image = reinterpret_cast<VkImage>(uintptr_t{0x1000});
    r.format = VK_FORMAT_R8G8B8A8_UNORM;
    r.width = w;
    r.height = h;
    r.mip_levels = 1;
    r.array_layers = 1;
    r.usage = usage;
    r.sample_count = 1;
    r.state = 2;
    return r;
}

// A record with its size set and a null image. Dispatch uses it for exposure and the two masks and
// still passes, whereas a null depth image draws 0x2, so absence is allowed for those inputs
// alone.
ffxVkPortableResource Absent() {
    ffxVkPortableResource r{};
    r.size = sizeof(r);
    return r;
}

// A dispatch of 960x540 to 1920x1080 that passes every check.
ffxVkPortableUpscaleDispatchInfo Dispatch() {
    ffxVkPortableUpscaleDispatchInfo d{};
    d.size = sizeof(d);
    d.command_buffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{0x2000});
    // Each field receives its own copy, so a case that shrinks the colour image leaves depth and
    // motion at 960x540.
    d.color = d.depth = d.motion_vectors = Image(960, 540, VK_IMAGE_USAGE_SAMPLED_BIT);
    d.exposure = d.reactive_mask = d.transparency_and_composition_mask = Absent();
    d.output = Image(1920, 1080, VK_IMAGE_USAGE_STORAGE_BIT);
    d.jitter_offset_x = 0.25f;
    d.jitter_offset_y = -0.25f;
    d.motion_vector_scale_x = 960.0f;
    d.motion_vector_scale_y = 540.0f;
    // Render and upscale sizes sit exactly at the maximum the create info allows, so one pixel
    // more is enough to draw an issue.
    d.render_width = 960;
    d.render_height = 540;
    d.upscale_width = 1920;
    d.upscale_height = 1080;
    d.frame_time_delta = 16.6f;
    d.pre_exposure = 1.0f;
    d.camera_near = 0.1f;
    d.camera_far = 1000.0f;
    d.camera_fov_angle_vertical = 1.0f;
    d.view_space_to_meters_factor = 1.0f;
    d.sharpness = 0.5f;
    return d;
}

// The names of the bits of a set of issues.
std::string Names(uint64_t issues) {
    std::string names;
    // Walks from the lowest bit up, which fixes the order of the names: 0x800 | 0x200 reads "frame
    // time, sharpness" however the case was written.
    for (uint32_t bit = 0; bit < 64; ++bit) {
        if (issues & (1ull << bit)) {
            // One bit at a time, because the name function answers "unknown" for a mask of several
            // bits such as 0x3. The 64-bit constant is needed for shifts past bit 31.
            names += std::string(names.empty() ? "" : ", ") + ffxVkPortableValidationIssueName(1ull << bit);
        }
    }
    return names;
}

TEST(Fsr3Validation, CreateInfoSizesFollowTheirRules) {
    struct Case {
        uint32_t w, h, ow, oh;
        // The whole mask expected, with 0x4 for a zero extent and 0x10 for an output below the
        // render size.
        uint64_t issues;
    };
    // One axis is enough for 0x10: 1920x540 to 960x1080 shrinks the width alone. Both bits
    // together make 0x14, as for 960x540 to 0x1080, where the output width is zero and also below
    // 960. All zeros give just 0x4, since 0 is not below 0.
    const Case cases[] = {
        {960, 540, 1920, 1080, 0},
        {1920, 1080, 1920, 1080, 0},
        {1920, 1080, 960, 540, 0x10},
        {1920, 540, 960, 1080, 0x10},
        // W = 0: zero extent, and output size when OH < H.
        {0, 540, 1920, 1080, 0x4},
        {0, 1080, 1920, 540, 0x14},
        {0, 0, 0, 0, 0x4},
        // H = 0: zero extent when OW >= W, else both.
        {960, 0, 1920, 1080, 0x4},
        {960, 0, 960, 0, 0x4},
        {1920, 0, 960, 1080, 0x14},
        // A zero output with a render size.
        {960, 540, 0, 1080, 0x14},
        {960, 540, 1920, 0, 0x14},
    };
    for (const Case& c : cases) {
        const ffxVkPortableUpscaleCreateInfo info = CreateInfo(c.w, c.h, c.ow, c.oh);
        EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&info), c.issues)
            << c.w << "x" << c.h << " to " << c.ow << "x" << c.oh;
    }
    ffxVkPortableUpscaleCreateInfo small = CreateInfo(960, 540, 1920, 1080);
    // The extents stay valid, so the 0x1 comes from the declared size alone. A null record answers
    // with the same bit.
    small.size = 23;
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&small), 0x1u);
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), 0x1u);
}

TEST(Fsr3Validation, DispatchIssuesAreNamed) {
    const ffxVkPortableUpscaleCreateInfo create = CreateInfo(960, 540, 1920, 1080);
    // The same sizes with flag 0x10, under which a near plane of 2000 against a far plane of 1000
    // draws no issue.
    const ffxVkPortableUpscaleCreateInfo infinite = CreateInfo(960, 540, 1920, 1080, 0x10);
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture anything.
        void (*change)(ffxVkPortableUpscaleDispatchInfo&);
        uint64_t issues;
        const char* names;
        // Null selects the common create info above; a case names another only when its flags
        // matter.
        const ffxVkPortableUpscaleCreateInfo* create = nullptr;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Static so that lambdas without captures can read it. It must be assigned before the loop
    // below calls them.
    static float nan_value;
    nan_value = nan;
    const Case cases[] = {
        {"valid", [](auto&) {}, 0, ""},
        {"sharpness and frame time",
         [](auto& d) {
             // Two unrelated faults in one record show that the checks collect issues instead of
             // stopping at the first.
             d.sharpness = 1.5f;
             d.frame_time_delta = 0.0f;
         },
         0x800 | 0x200, "frame time, sharpness"},
        {"two layers", [](auto& d) { d.color.array_layers = 2; }, 0x80, "resource usage"},
        {"no sampled bit", [](auto& d) { d.depth.usage = VK_IMAGE_USAGE_STORAGE_BIT; }, 0x80, "resource usage"},
        {"state 9", [](auto& d) { d.motion_vectors.state = 9; }, 0x80, "resource usage"},
        {"output without storage", [](auto& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, 0x80,
         "resource usage"},
        {"small colour", [](auto& d) { d.color.width = 959; }, 0x20, "resource too small"},
        {"small output", [](auto& d) { d.output.height = 1079; }, 0x20, "resource too small"},
        {"no format", [](auto& d) { d.color.format = 0; }, 0x40, "resource format undefined"},
        {"no image", [](auto& d) { d.depth.image = VK_NULL_HANDLE; }, 0x2, "null handle"},
        {"no command buffer", [](auto& d) { d.command_buffer = VK_NULL_HANDLE; }, 0x2, "null handle"},
        {"small record", [](auto& d) { d.reactive_mask.size = 47; }, 0x1, "struct size"},
        {"exposure of 1x1", [](auto& d) { d.exposure = Image(1, 1, VK_IMAGE_USAGE_SAMPLED_BIT); }, 0, ""},
        {"exposure without size", [](auto& d) { d.exposure = Image(0, 1, VK_IMAGE_USAGE_SAMPLED_BIT); }, 0x20,
         "resource too small"},
        {"nan jitter", [](auto& d) { d.jitter_offset_x = nan_value; }, 0x100, "non-finite value"},
        {"infinite scale",
         [](auto& d) { d.motion_vector_scale_y = std::numeric_limits<float>::infinity(); }, 0x100,
         "non-finite value"},
        {"pre-exposure 0", [](auto& d) { d.pre_exposure = 0.0f; }, 0x400, "pre-exposure"},
        {"negative sharpness", [](auto& d) { d.sharpness = -0.01f; }, 0x800, "sharpness"},
        {"near at far", [](auto& d) { d.camera_near = d.camera_far; }, 0x1000, "camera"},
        {"near beyond far", [](auto& d) { d.camera_near = 2000.0f; }, 0x1000, "camera"},
        {"near beyond far, infinite depth", [](auto& d) { d.camera_near = 2000.0f; }, 0, "", &infinite},
        {"near 0", [](auto& d) { d.camera_near = 0.0f; }, 0x1000, "camera"},
        {"fov -1.57", [](auto& d) { d.camera_fov_angle_vertical = -1.57f; }, 0x1000, "camera"},
        {"fov pi", [](auto& d) { d.camera_fov_angle_vertical = 3.1415927f; }, 0x1000, "camera"},
        {"metres 0", [](auto& d) { d.view_space_to_meters_factor = 0.0f; }, 0x1000, "camera"},
        {"nan far", [](auto& d) { d.camera_far = nan_value; }, 0x100, "non-finite value"},
        {"render above maximum",
         [](auto& d) {
             // The images grow along with the render size. At 960 wide they would be too small for
             // 961 and add 0x20 to the expected 0x8.
             d.render_width = 961;
             d.color.width = d.depth.width = d.motion_vectors.width = 961;
         },
         0x8, "render size exceeds maximum"},
        {"upscale above maximum",
         [](auto& d) {
             // The output image grows too, for the same reason, so that 0x10 stands alone.
             d.upscale_height = 1081;
             d.output.height = 1081;
         },
         0x10, "output size exceeds maximum"},
        {"render width 0", [](auto& d) { d.render_width = 0; }, 0x4, "zero extent"},
        {"render width 0, height above maximum",
         [](auto& d) {
             // A zero width does not end the checks on the height: 541 exceeds the maximum of 540
             // for 0x8, and the images, still 540 high, add 0x20. With the zero extent the mask is
             // 0x2C.
             d.render_width = 0;
             d.render_height = 541;
         },
         0x4 | 0x8 | 0x20, "zero extent, render size exceeds maximum, resource too small"},
        {"upscale width 0", [](auto& d) { d.upscale_width = 0; }, 0x4, "zero extent"},
    };
    for (const Case& c : cases) {
        // A fresh valid record for each case, so no change carries over to the next.
        ffxVkPortableUpscaleDispatchInfo d = Dispatch();
        c.change(d);
        const uint64_t issues = ffxVkPortableValidateUpscaleDispatchInfo(c.create ? c.create : &create, &d);
        // Mask and text are compared separately, so a wrong bit and a wrong name show up as
        // different failures.
        EXPECT_EQ(issues, c.issues) << c.what;
        EXPECT_EQ(Names(issues), c.names) << c.what;
    }
}

TEST(Fsr3Validation, DispatchChecksStopAtRecordsTooSmall) {
    const ffxVkPortableUpscaleCreateInfo create = CreateInfo(960, 540, 1920, 1080);
    // Draws 0x10 twice over: its own output of 480x270 is below the render size, and the
    // dispatch's 1920x1080 exceeds that output. With the sharpness of 2.0 the combined mask is
    // 0x810.
    const ffxVkPortableUpscaleCreateInfo bad_create = CreateInfo(960, 540, 480, 270);
    ffxVkPortableUpscaleDispatchInfo d = Dispatch();
    // Would add 0x800 if the later checks ran, so a bare 0x1 proves that a short record ends them.
    d.sharpness = 2.0f;
    d.size = 431;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, &d), 0x1u);
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&create, nullptr), 0x1u);
    // The size is made right again so that the sharpness counts in the next call.
    d.size = sizeof(d);
    // The create info's issues come first; a create info too small ends.
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&bad_create, &d), 0x10u | 0x800u | 0x10u);
    ffxVkPortableUpscaleCreateInfo small = create;
    // The dispatch record is still the one with the bad sharpness, and yet only the create info's
    // 0x1 comes back.
    small.size = 20;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&small, &d), 0x1u);
}

TEST(Fsr3Validation, IssueNames) {
    // The named bits run without a gap from 0x1 to 0x4000. Zero has a name of its own, while a
    // mask of two bits, the first bit past the range and the top bit all give "unknown".
    const std::pair<uint64_t, const char*> names[] = {
        {0, "none"},
        {0x1, "struct size"},
        {0x2, "null handle"},
        {0x4, "zero extent"},
        {0x8, "render size exceeds maximum"},
        {0x10, "output size exceeds maximum"},
        {0x20, "resource too small"},
        {0x40, "resource format undefined"},
        {0x80, "resource usage"},
        {0x100, "non-finite value"},
        {0x200, "frame time"},
        {0x400, "pre-exposure"},
        {0x800, "sharpness"},
        {0x1000, "camera"},
        {0x2000, "interpolation rectangle"},
        {0x4000, "luminance range"},
        {0x3, "unknown"},
        {0x8000, "unknown"},
        {1ull << 63, "unknown"},
    };
    for (const auto& [bit, name] : names) {
        // Compares the characters, not the pointers.
        EXPECT_STREQ(ffxVkPortableValidationIssueName(bit), name) << bit;
    }
}

TEST(Fsr3Validation, FrameGenerationRecordsAreCheckedAndNoContextIsMade) {
    ffxVkPortableFrameGenerationCreateInfo create{sizeof(create), 0, 960, 540, 1920, 1080,
                                                  VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT};
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create), 0u);
    // Both formats are defined ones, so 0x40 here answers the choice of this format for the HUD
    // and not a missing format.
    create.hud_format = VK_FORMAT_B8G8R8A8_SRGB;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create), 0x40u);
    // Put right before the next fault, so that 0x10 belongs to the width alone.
    create.hud_format = VK_FORMAT_R8G8B8A8_UNORM;
    create.max_output_width = 480;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create), 0x10u);
    // The width of 480 is still wrong, but the short size ends the checks before it is looked at.
    create.size = 31;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&create), 0x1u);

    // Room for the larger of the two records, 280 bytes; the 232-byte one is read from the same
    // storage.
    std::vector<uint8_t> record(280, 0);
    // Writes the declared size into the first four bytes and leaves the rest zero. The same buffer
    // comes back each time, so a result is good for one call and the next overwrites its size.
    const auto sized = [&](uint32_t size) {
        std::memcpy(record.data(), &size, 4);
        return record.data();
    };
    // Passes although everything after the size is zero.
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(sized(232)), 0u);
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(sized(231)), 0x1u);
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(sized(280)), 0u);
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(sized(279)), 0x1u);
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(nullptr), 0x1u);

    // Anything without the magic is refused; null destroys nothing.
    // An upscale context's magic is not a frame-generation context's.
    uint64_t not_a_context[4] = {0x46535233564B4354ull, 0, 0, 0};
    auto* context = reinterpret_cast<ffxVkPortableFrameGenerationContext*>(not_a_context);
    // The same -4 that ResultOf gives for an invalid argument, although the record itself has the
    // right size.
    EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, sized(232)), -4);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, sized(280)), -4);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), -4);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(nullptr), 0);
    // The refused calls, destroy among them, have left the first word as it was.
    EXPECT_EQ(not_a_context[0], 0x46535233564B4354ull);
}

TEST(Fsr3Layer, StatesSurfacesAndResults) {
    // Indexed by the layer's state number. Index 1 joins two others: 20 is the 4 of index 2 and
    // the 16 of index 4. Indexes 9 and 10 fall back to 1, the value of index 0, as does 0xFFFFFFFF
    // below.
    const uint32_t states[] = {1, 20, 4, 2, 16, 32, 256, 512, 128, 1, 1};
    for (uint32_t index = 0; index < std::size(states); ++index) {
        EXPECT_EQ(CoreState(index), states[index]) << index;
    }
    EXPECT_EQ(CoreState(0xFFFFFFFFu), 1u);
    EXPECT_EQ(SurfaceFormat(8), VK_FORMAT_R32_UINT);
    EXPECT_EQ(SurfaceFormat(18), VK_FORMAT_R16G16_SFLOAT);
    EXPECT_EQ(SurfaceFormat(20), VK_FORMAT_R16G16_SINT);
    EXPECT_EQ(SurfaceFormat(28), VK_FORMAT_R32_SFLOAT);
    // A number without an entry gives the undefined format instead of a neighbour's.
    EXPECT_EQ(SurfaceFormat(9), VK_FORMAT_UNDEFINED);

    // Several core errors share one result, so a caller can tell the groups apart but not the
    // errors within them: -4 for bad arguments, -1 for missing pointers or devices, -5 for memory
    // and -7 for the rest listed.
    const std::pair<CoreError, int32_t> results[] = {
        {CoreError::Ok, 0},
        {CoreError::InvalidSize, -4},
        {CoreError::InvalidEnum, -4},
        {CoreError::InvalidArgument, -4},
        {CoreError::OutOfRange, -4},
        {CoreError::InvalidPointer, -1},
        {CoreError::NullDevice, -1},
        {CoreError::OutOfMemory, -5},
        {CoreError::InsufficientMemory, -5},
        {CoreError::InvalidAlignment, -7},
        {CoreError::IncompleteInterface, -7},
        {CoreError::BackendApiError, -7},
        {CoreError::InvalidVersion, -7},
        {CoreError::MalformedData, -7},
    };
    for (const auto& [error, result] : results) {
        EXPECT_EQ(ResultOf(error), result) << static_cast<int>(error);
    }
}

TEST(Fsr3Layer, SupportFollowsTheFeaturesItNeeds) {
    ffxVkPortableCapabilities all{};
    // The record is addressed as 32-bit words so that the table can name a field by its byte
    // offset. The offsets depend on the layout, so a field inserted in the struct shifts what the
    // cases turn off.
    uint32_t* words = reinterpret_cast<uint32_t*>(&all);
    // Sets the thirteen words from offset 32 to offset 80, that is words 8 to 20.
    for (uint32_t offset = 32; offset <= 80; offset += 4) {
        words[offset / 4] = 1;
    }
    struct Case {
        uint32_t off; // the field turned off, 0 for none
        bool formatless;
        uint32_t upscaling, with_timeline, frame_generation;
    };
    // Offsets 32 and 36 take away all three kinds of support. Offset 80, or a missing formatless
    // access, stops both kinds of upscaling; 72 stops just the one with a timeline; 52 and 68 stop
    // just frame generation; 48 and 40 stop nothing.
    const Case cases[] = {
        {0, true, 1, 1, 1},  {0, false, 0, 0, 1}, {32, true, 0, 0, 0}, {36, true, 0, 0, 0},
        {80, true, 0, 0, 1}, {72, true, 1, 0, 1}, {52, true, 1, 1, 0}, {68, true, 1, 1, 0},
        {48, true, 1, 1, 1}, {40, true, 1, 1, 1},
    };
    for (const Case& c : cases) {
        ffxVkPortableCapabilities caps = all;
        if (c.off != 0) {
            reinterpret_cast<uint32_t*>(&caps)[c.off / 4] = 0;
        }
        // Writes its three answers into the same record that holds the features, hence the copy
        // for each case.
        DeriveSupport(caps, c.formatless);
        EXPECT_EQ(caps.upscaling, c.upscaling) << c.off << " " << c.formatless;
        EXPECT_EQ(caps.upscaling_with_timeline, c.with_timeline) << c.off << " " << c.formatless;
        EXPECT_EQ(caps.frame_generation, c.frame_generation) << c.off << " " << c.formatless;
    }
}

TEST(Fsr3Layer, SharedImagesPreferDeviceLocalAndUnprotectedMemory) {
    constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // Includes the device-local bit, so when protected memory is allowed this type competes as a
    // local one.
    constexpr VkMemoryPropertyFlags kProtected = VK_MEMORY_PROPERTY_PROTECTED_BIT | kLocal;
    VkPhysicalDeviceMemoryProperties memory{};
    // The position is the type index: 0 host, 1 protected and local, 2 local, 3 host and local.
    const VkMemoryPropertyFlags types[] = {kHost, kProtected, kLocal, kHost | kLocal};
    memory.memoryTypeCount = std::size(types);
    for (uint32_t i = 0; i < std::size(types); ++i) {
        memory.memoryTypes[i].propertyFlags = types[i];
    }
    struct Case {
        // Bit i permits memory type i, so 0x9 permits types 0 and 3.
        uint32_t allowed;
        bool protected_allowed;
        // The index chosen, or -1 when nothing permitted can be used.
        int32_t type;
    };
    // Local memory wins over a lower index: 0x9 takes type 3, not 0. Among local types the first
    // wins, so 0xF gives 2, or 1 once protected memory is allowed. Without a usable local type the
    // choice falls back, as 0x3 does to type 0, but 0x2 finds nothing when protected memory is
    // barred.
    const Case cases[] = {
        {0xF, false, 2}, {0xF, true, 1}, {0x3, false, 0}, {0x3, true, 1},
        {0x1, false, 0}, {0x2, false, -1}, {0x2, true, 1}, {0x0, true, -1}, {0x9, false, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChooseMemoryType(memory, c.allowed, c.protected_allowed), c.type)
            << c.allowed << " " << c.protected_allowed;
    }
}

TEST(Fsr3Layer, ContextCallsRefuseMissingAndSmallRecords) {
    // A made-up non-null start value, so that the null seen below must have been written by the
    // failing create.
    ffxVkPortableUpscaleContext* context = reinterpret_cast<ffxVkPortableUpscaleContext*>(uintptr_t{1});
    const ffxVkPortableUpscaleCreateInfo create = CreateInfo(960, 540, 1920, 1080);
    // Size and version are right but the handles stay null, so a create with otherwise complete
    // arguments still ends in -1.
    ffxVkPortableDevice device{};
    device.size = sizeof(device);
    device.version = 1;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, nullptr), -1);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(nullptr, &create, &context), -1);
    EXPECT_EQ(context, nullptr); // cleared first
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, nullptr, &context), -1);
    ffxVkPortableDevice small = device;
    // A short record has its own result, -2, apart from the -1 for a missing one.
    small.size = 103;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&small, &create, &context), -2);
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), -1); // no handles
    // Destroying null succeeds, whereas recording into null is an error.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), 0);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(nullptr, nullptr), -1);
    ffxVkPortableMemoryUsage usage{sizeof(usage)};
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(nullptr, &usage), -1);
    ffxVkPortableCapabilities caps{};
    caps.size = 96;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &caps), -1);
}

} // namespace fsr3_validation
} // namespace
