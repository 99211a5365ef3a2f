// The portable FSR 3.1 layer: plain functions over plain versioned records,
// exported by the GPU library with unmangled names. Every record begins with
// its size, which must be at least the size given here (a caller may pass a
// larger, newer record). Contexts are opaque; calls on one context are
// serialised inside it, creation and destruction belong to one owner.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vulkan/vulkan_core.h>

#ifdef __cplusplus
extern "C" {
#endif

// Keeps the functions visible to the dynamic linker even when the library is built with hidden
// symbols by default.
#define FFX_VK_PORTABLE_EXPORT __attribute__((visibility("default")))

// Results of the context functions.
#define FFX_VK_PORTABLE_OK 0
// Failures are negative and success is zero. The capability query tests its pointers for this
// error before it reads the record's size.
#define FFX_VK_PORTABLE_ERROR_NULL (-1)
// The capability query returns this when the caller's size is below its own sizeof: 92 is refused,
// while 96 or more is accepted.
#define FFX_VK_PORTABLE_ERROR_SIZE (-2)
#define FFX_VK_PORTABLE_ERROR_VULKAN (-3)
#define FFX_VK_PORTABLE_ERROR_INVALID (-4)
#define FFX_VK_PORTABLE_ERROR_OUT_OF_MEMORY (-5)
#define FFX_VK_PORTABLE_ERROR_UNSUPPORTED (-6)
#define FFX_VK_PORTABLE_ERROR_CORE (-7)

// Validation issue bits.
#define FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE 0x1ull
// Each issue has a bit of its own, so one 64-bit result can carry several: a null handle together
// with a zero extent is 0x2 | 0x4 = 0x6.
#define FFX_VK_PORTABLE_ISSUE_NULL_HANDLE 0x2ull
#define FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT 0x4ull
#define FFX_VK_PORTABLE_ISSUE_RENDER_SIZE 0x8ull
#define FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE 0x10ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_SMALL 0x20ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT 0x40ull
#define FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE 0x80ull
#define FFX_VK_PORTABLE_ISSUE_NON_FINITE 0x100ull
#define FFX_VK_PORTABLE_ISSUE_FRAME_TIME 0x200ull
#define FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE 0x400ull
#define FFX_VK_PORTABLE_ISSUE_SHARPNESS 0x800ull
#define FFX_VK_PORTABLE_ISSUE_CAMERA 0x1000ull
#define FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT 0x2000ull
#define FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE 0x4000ull

// Create-info flag bits 0 to 6 are the upscaler's own; bit 4 (infinite
// depth) also relaxes the camera check; bit 7 turns on the upscaler's debug
// checking with its messages on standard error.
#define FFX_VK_PORTABLE_FLAG_INFINITE_DEPTH 0x10u
// Lies just above the upscaler's bits 0 to 6 (mask 0x7F); together they fill the range 0 to 255
// that the create infos allow for flags.
#define FFX_VK_PORTABLE_FLAG_DEBUG_CHECKING 0x80u

// The Vulkan objects a context is created on, with settings for the core. The reserved words take
// the place of padding the compiler would add: reserved0 fills bytes 4 to 7 so that instance
// starts at 8, and reserved1 takes the size from 100 to 104.
typedef struct ffxVkPortableDevice {
    uint32_t size;
    uint32_t reserved0;
    VkInstance instance;
    VkPhysicalDevice physical_device;
    VkDevice device;
    PFN_vkGetDeviceProcAddr get_device_proc_addr;
    const VkAllocationCallbacks* allocation_callbacks; // for the layer's images
    // The queue fields keep their place although the layer does not read them, since removing them
    // would move switches and version away from offsets 60 and 96.
    uint64_t queue;                                    // not read by the layer
    uint32_t queue_family_index;                       // not read by the layer
    // Passed unchanged to the core's device context; the first also lets the
    // layer's images use protected memory types.
    uint32_t switches[9];
    uint32_t version; // must be 1
    uint32_t reserved1;
} ffxVkPortableDevice;

// Filled by ffxVkPortableQueryDeviceCapabilities. Apart from the size, the versions, the ids and
// the three subgroup sizes, each field is a yes or no held as exactly 1 or 0.
typedef struct ffxVkPortableCapabilities {
    // Set by the caller before the query to the bytes it provides; on success the query overwrites
    // it with the size of the record it knows, even if the caller's was larger.
    uint32_t size;
    // Packed in Vulkan's own way, to be taken apart with VK_API_VERSION_MAJOR and
    // VK_API_VERSION_MINOR.
    uint32_t api_version;
    // Its packing is up to the vendor, so the VK_API_VERSION macros need not give meaningful
    // parts.
    uint32_t driver_version;
    uint32_t vendor_id;
    uint32_t device_id;
    // From here down, only compute_queue and formats are filled for a device below Vulkan 1.2; the
    // rest stay 0, which there means not asked rather than measured.
    uint32_t subgroup_size;
    uint32_t min_subgroup_size;
    uint32_t max_subgroup_size;
    // Says that some queue family with at least one queue supports compute, but not which family
    // it is.
    uint32_t compute_queue;
    // Needs the whole set of operations the query looks for, and needs them in compute shaders; a
    // device with only part of the set gets 0.
    uint32_t subgroup_operations;
    uint32_t subgroup_size_control;
    uint32_t compute_full_subgroups;
    uint32_t shader_float16;
    uint32_t shader_int8;
    uint32_t storage_buffer_8bit_access;
    uint32_t uniform_and_storage_buffer_8bit_access;
    uint32_t shader_integer_dot_product;
    uint32_t integer_dot_product_8bit_signed_accelerated;
    uint32_t timeline_semaphore;
    // Reported for information: like shader_float16, subgroup_size_control and
    // compute_full_subgroups, it has no part in the three support answers at the end of the
    // record.
    uint32_t synchronization2;
    // One answer for the whole format table: a single format lacking a single needed feature makes
    // it 0.
    uint32_t formats;
    // Derived from compute_queue, subgroup_operations, formats and the device's ability to write
    // storage images without a format. That last one has no field here, so this can be 0 while the
    // three visible fields are 1.
    uint32_t upscaling;
    // Is 1 only when upscaling and timeline_semaphore both are.
    uint32_t upscaling_with_timeline;
    // Derived without upscaling or formats, so a device can report 1 here and 0 for upscaling. It
    // rests on the compute, subgroup, 8-bit and integer dot product fields instead.
    uint32_t frame_generation;
} ffxVkPortableCapabilities;

// Sets the largest sizes a context will be used with. The sizes of a single frame come later, in
// the dispatch info, and are validated together with this record.
typedef struct ffxVkPortableUpscaleCreateInfo {
    uint32_t size;
    uint32_t flags; // 0 to 255
    uint32_t max_render_width;
    uint32_t max_render_height;
    uint32_t max_output_width;
    uint32_t max_output_height;
} ffxVkPortableUpscaleCreateInfo;

// Describes an image by value, because Vulkan has no call that returns the format, extent or usage
// of a VkImage. The caller must therefore repeat what the image was created with.
typedef struct ffxVkPortableResource {
    uint32_t size;
    // Fills the gap before the 8-byte handle, which has to start at offset 8.
    uint32_t reserved0;
    VkImage image; // VK_NULL_HANDLE: absent
    uint32_t format;
    uint32_t width;
    uint32_t height;
    uint32_t mip_levels;
    uint32_t array_layers; // must be 1
    uint32_t usage;        // VkImageUsageFlags
    uint32_t sample_count;
    // 0 common (contents undefined), 1 generic read, 2 compute read,
    // 3 unordered access, 4 copy source, 5 copy destination, 6 render
    // target, 7 depth attachment, 8 present.
    uint32_t state;
} ffxVkPortableResource;

// The inputs of one upscaling pass. The seven resources are embedded, not pointed to, and take 48
// bytes each, so the scalars start at 16 + 7 * 48 = 352. Any change to the size of
// ffxVkPortableResource moves every field after color.
typedef struct ffxVkPortableUpscaleDispatchInfo {
    uint32_t size;
    uint32_t reserved0;
    VkCommandBuffer command_buffer;
    ffxVkPortableResource color;
    ffxVkPortableResource depth;
    ffxVkPortableResource motion_vectors;
    // An optional resource still takes its 48 bytes; a VK_NULL_HANDLE image marks it as absent.
    ffxVkPortableResource exposure;                         // optional
    ffxVkPortableResource reactive_mask;                    // optional
    ffxVkPortableResource transparency_and_composition_mask; // optional
    ffxVkPortableResource output;
    float jitter_offset_x;
    float jitter_offset_y;
    float motion_vector_scale_x;
    float motion_vector_scale_y;
    // Given for each dispatch, so the render size can change between frames without a new context
    // as long as it stays within the create info's maximum.
    uint32_t render_width;
    uint32_t render_height;
    uint32_t upscale_width;
    uint32_t upscale_height;
    float frame_time_delta;
    float pre_exposure;
    float camera_near;
    float camera_far;
    float camera_fov_angle_vertical; // radians
    float view_space_to_meters_factor;
    float sharpness; // 0 to 1
    // Switches are uint32_t and not bool, which fixes them at four bytes for C and C++ callers
    // alike.
    uint32_t enable_sharpening;
    uint32_t reset;
    // The last field in use ends at 420; these three words bring the record to 432, a multiple of
    // the 8 bytes its handles are aligned to.
    uint32_t reserved1[3];
} ffxVkPortableUpscaleDispatchInfo;

// Receives the result of ffxVkPortableUpscaleContextGetMemoryUsage. The counts are 64-bit, so
// totals of 4 GiB and more fit.
typedef struct ffxVkPortableMemoryUsage {
    uint32_t size;
    uint32_t reserved0;
    uint64_t total_bytes;
    uint64_t aliasable_bytes;
} ffxVkPortableMemoryUsage;

// Frame generation: the create info's layout; the prepare and dispatch
// infos are opaque records of 232 and 280 bytes beginning with their size.
typedef struct ffxVkPortableFrameGenerationCreateInfo {
    uint32_t size;
    uint32_t flags; // 0 to 255
    uint32_t max_render_width;
    uint32_t max_render_height;
    uint32_t max_output_width;
    uint32_t max_output_height;
    // The six fields before this one have the order and offsets of ffxVkPortableUpscaleCreateInfo;
    // the two formats are added behind them, at 24 and 28. They are plain uint32_t because C does
    // not fix the width of an enum.
    uint32_t back_buffer_format; // VkFormat
    uint32_t hud_format;         // VkFormat
} ffxVkPortableFrameGenerationCreateInfo;

// There is no struct to take sizeof from, so a caller uses these numbers both to allocate the raw
// record and to fill the size at its start.
#define FFX_VK_PORTABLE_FRAME_GENERATION_PREPARE_INFO_SIZE 232u
#define FFX_VK_PORTABLE_FRAME_GENERATION_DISPATCH_INFO_SIZE 280u

// Incomplete types: a caller can hold a pointer but not look inside or copy the object. Having two
// distinct types lets the compiler refuse an upscaling context where a frame generation one is
// expected.
typedef struct ffxVkPortableUpscaleContext ffxVkPortableUpscaleContext;
typedef struct ffxVkPortableFrameGenerationContext ffxVkPortableFrameGenerationContext;

// Needs only a physical device, so support can be checked before a logical device or a context
// exists. The caller must set capabilities->size first; on an error the record is left as it was.
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableQueryDeviceCapabilities(VkPhysicalDevice physical_device,
                                                                    ffxVkPortableCapabilities* capabilities);
// The validators return a mask of issue bits as uint64_t, where 0 means nothing was found. The
// context functions return a signed result code instead, so the two kinds of value must not be
// compared with each other's constants.
FFX_VK_PORTABLE_EXPORT uint64_t ffxVkPortableValidateUpscaleCreateInfo(const ffxVkPortableUpscaleCreateInfo* info);
// Takes the create info as well, because a frame's sizes can only be judged against the maxima the
// context is made with.
FFX_VK_PORTABLE_EXPORT uint64_t ffxVkPortableValidateUpscaleDispatchInfo(
    const ffxVkPortableUpscaleCreateInfo* create_info, const ffxVkPortableUpscaleDispatchInfo* dispatch_info);
// The new context comes back through the last argument, since the return value carries the result
// code. It is released with ffxVkPortableUpscaleContextDestroy.
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableUpscaleContextCreate(const ffxVkPortableDevice* device,
                                                                 const ffxVkPortableUpscaleCreateInfo* create_info,
                                                                 ffxVkPortableUpscaleContext** context);
// An output record follows the size rule too: set usage->size before the call.
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableUpscaleContextGetMemoryUsage(ffxVkPortableUpscaleContext* context,
                                                                         ffxVkPortableMemoryUsage* usage);
// Records into the caller's command buffer; nothing is submitted. The views
// made of the caller's images live with the context (one per image and
// format), so any number of dispatches may be in flight.
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableUpscaleContextRecordDispatch(
    ffxVkPortableUpscaleContext* context, const ffxVkPortableUpscaleDispatchInfo* dispatch_info);
// The GPU must be done with the context's dispatches.
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableUpscaleContextDestroy(ffxVkPortableUpscaleContext* context);
// Takes one bit, not a whole mask. To name the issues in 0x6, call it once with 0x2 and once with
// 0x4.
FFX_VK_PORTABLE_EXPORT const char* ffxVkPortableValidationIssueName(uint64_t issue_bit);

FFX_VK_PORTABLE_EXPORT uint64_t
ffxVkPortableValidateFrameGenerationCreateInfo(const ffxVkPortableFrameGenerationCreateInfo* info);
// The record is opaque, so the compiler cannot check what is passed; the size at its start is what
// identifies its extent.
FFX_VK_PORTABLE_EXPORT uint64_t ffxVkPortableValidateFrameGenerationPrepareInfo(const void* prepare_info);
FFX_VK_PORTABLE_EXPORT uint64_t ffxVkPortableValidateFrameGenerationDispatchInfo(const void* dispatch_info);
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableFrameGenerationContextCreate(
    const ffxVkPortableDevice* device, const ffxVkPortableFrameGenerationCreateInfo* create_info,
    ffxVkPortableFrameGenerationContext** context);
// Prepare and RecordDispatch take different records, of 232 and 280 bytes, yet both arrive as void
// pointers, so passing the wrong one still compiles.
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableFrameGenerationContextPrepare(ffxVkPortableFrameGenerationContext* context,
                                                                          const void* prepare_info);
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableFrameGenerationContextRecordDispatch(
    ffxVkPortableFrameGenerationContext* context, const void* dispatch_info);
FFX_VK_PORTABLE_EXPORT int32_t ffxVkPortableFrameGenerationContextDestroy(ffxVkPortableFrameGenerationContext* context);

#ifdef __cplusplus
} // extern "C"
// C++ has static_assert as a keyword and C11 has _Static_assert, and this header is compiled as
// both. The condition's own text serves as the message.
#define FFX_VK_PORTABLE_ASSERT(cond) static_assert(cond, #cond)
#else
#define FFX_VK_PORTABLE_ASSERT(cond) _Static_assert(cond, #cond)
#endif

// The byte layouts.
FFX_VK_PORTABLE_ASSERT(sizeof(ffxVkPortableDevice) == 104);
// These offsets assume 8-byte pointers. With 4-byte ones physical_device would fall at 12 instead
// of 16 and the header would not compile, which is better than two sides disagreeing at run time.
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, size) == 0);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, instance) == 8);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, physical_device) == 16);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, device) == 24);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, get_device_proc_addr) == 32);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, allocation_callbacks) == 40);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, queue) == 48);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, queue_family_index) == 56);
// Nine words follow from here, 60 + 9 * 4 = 96, which is where version has to start.
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, switches) == 60);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableDevice, version) == 96);

// Twenty-four fields of four bytes. Adding one raises the least size the query accepts, so a
// caller built with 96 would then get the size error.
FFX_VK_PORTABLE_ASSERT(sizeof(ffxVkPortableCapabilities) == 96);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, size) == 0);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, api_version) == 4);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, driver_version) == 8);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, vendor_id) == 12);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, device_id) == 16);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, subgroup_size) == 20);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, min_subgroup_size) == 24);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, max_subgroup_size) == 28);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, compute_queue) == 32);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, subgroup_operations) == 36);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, subgroup_size_control) == 40);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, compute_full_subgroups) == 44);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, shader_float16) == 48);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, shader_int8) == 52);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, storage_buffer_8bit_access) == 56);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, uniform_and_storage_buffer_8bit_access) == 60);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, shader_integer_dot_product) == 64);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, integer_dot_product_8bit_signed_accelerated) == 68);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, timeline_semaphore) == 72);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, synchronization2) == 76);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, formats) == 80);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, upscaling) == 84);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, upscaling_with_timeline) == 88);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableCapabilities, frame_generation) == 92);

FFX_VK_PORTABLE_ASSERT(sizeof(ffxVkPortableUpscaleCreateInfo) == 24);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleCreateInfo, flags) == 4);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleCreateInfo, max_render_width) == 8);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleCreateInfo, max_render_height) == 12);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleCreateInfo, max_output_width) == 16);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleCreateInfo, max_output_height) == 20);

// The size, its reserved word and the handle take 16 bytes, and the eight words after them 32.
FFX_VK_PORTABLE_ASSERT(sizeof(ffxVkPortableResource) == 48);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, image) == 8);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, format) == 16);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, width) == 20);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, height) == 24);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, mip_levels) == 28);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, array_layers) == 32);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, usage) == 36);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, sample_count) == 40);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableResource, state) == 44);

// The resources end at 352; seventeen used words and three reserved ones add 80 bytes, giving 432.
FFX_VK_PORTABLE_ASSERT(sizeof(ffxVkPortableUpscaleDispatchInfo) == 432);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, command_buffer) == 8);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, color) == 16);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, depth) == 64);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, motion_vectors) == 112);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, exposure) == 160);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, reactive_mask) == 208);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, transparency_and_composition_mask) == 256);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, output) == 304);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, jitter_offset_x) == 352);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, jitter_offset_y) == 356);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, motion_vector_scale_x) == 360);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, motion_vector_scale_y) == 364);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, render_width) == 368);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, render_height) == 372);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, upscale_width) == 376);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, upscale_height) == 380);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, frame_time_delta) == 384);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, pre_exposure) == 388);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, camera_near) == 392);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, camera_far) == 396);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, camera_fov_angle_vertical) == 400);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, view_space_to_meters_factor) == 404);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, sharpness) == 408);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, enable_sharpening) == 412);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableUpscaleDispatchInfo, reset) == 416);

FFX_VK_PORTABLE_ASSERT(sizeof(ffxVkPortableMemoryUsage) == 24);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableMemoryUsage, total_bytes) == 8);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableMemoryUsage, aliasable_bytes) == 16);

FFX_VK_PORTABLE_ASSERT(sizeof(ffxVkPortableFrameGenerationCreateInfo) == 32);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableFrameGenerationCreateInfo, back_buffer_format) == 24);
FFX_VK_PORTABLE_ASSERT(offsetof(ffxVkPortableFrameGenerationCreateInfo, hud_format) == 28);

#undef FFX_VK_PORTABLE_ASSERT
