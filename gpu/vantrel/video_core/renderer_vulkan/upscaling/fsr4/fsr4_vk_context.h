// The FSR 4 model's Vulkan context: every Vulkan object the model needs,
// three frame slots, the caller's images by the state they are handed over
// in, and the backend interface record through which the model layer drives
// it. The context lives in one block the caller supplies. Plain C records and
// functions exported from the GPU library under their own names.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#include <vulkan/vulkan_core.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FFX_FSR4_VK_FRAME_SLOTS 3
#define FFX_FSR4_VK_MAX_RESOURCES 192
#define FFX_FSR4_VK_MAX_EXTERNAL_IMAGES 8
#define FFX_FSR4_VK_MAX_PIPELINES 32
#define FFX_FSR4_VK_MAX_JOBS 96
#define FFX_FSR4_VK_MAX_UPLOADS 32
#define FFX_FSR4_VK_SHADER_SLOTS 16
#define FFX_FSR4_VK_RING_SIZE 1572864u
#define FFX_FSR4_VK_RING_SLOT_SIZE 524288u
#define FFX_FSR4_VK_QUERIES_PER_SLOT 33u
#define FFX_FSR4_VK_QUERY_COUNT 99u
#define FFX_FSR4_VK_SCRATCH_SIZE 7088896u
#define FFX_FSR4_BINDING_COUNT 44

// Results of the exported functions and of the operation slots.
#define FFX_FSR4_VK_ERROR_FRAME_STATE ((int32_t)0xC4650B07u)
#define FFX_FSR4_VK_ERROR_SHADER ((int32_t)0xC4650720u)
#define FFX_FSR4_VK_ERROR_TABLE_FULL ((int32_t)0xC4642878u)
#define FFX_FSR4_ERROR_NULL_POINTER ((int32_t)0x80000000u)
#define FFX_FSR4_ERROR_INVALID_SIZE ((int32_t)0x80000002u)
#define FFX_FSR4_ERROR_UNKNOWN_KIND ((int32_t)0x80000009u)
#define FFX_FSR4_ERROR_INVALID_ARGUMENT ((int32_t)0x8000000Au)
#define FFX_FSR4_ERROR_OUT_OF_SPACE ((int32_t)0x8000000Bu)
#define FFX_FSR4_ERROR_BACKEND ((int32_t)0x8000000Du)

// The effect the backend context serves.
#define FFX_FSR4_EFFECT 22u

typedef struct FfxFsr4BackendInterface FfxFsr4BackendInterface;

// One shader slot: SPIR-V bytes, their count and the entry point (null means
// "main"). An absent slot has null code and size 0.
typedef struct FfxFsr4VkShader {
    const void* code;
    size_t size;
    const char* entry;
} FfxFsr4VkShader;

typedef struct FfxFsr4VkContextDesc {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocator;
    // 0 pre pass, 1 to 12 model passes, 13 post pass, 14 sharpening, 15 exposure.
    FfxFsr4VkShader shaders[FFX_FSR4_VK_SHADER_SLOTS];
    const void* initializers;
    size_t initializers_size;
    const void* pre_pass_weights;
    size_t pre_pass_weights_size;
    void* scratch;
    size_t scratch_size;
} FfxFsr4VkContextDesc;

typedef struct FfxFsr4VkExternalImageState {
    uint32_t size; // 48
    VkImage image;
    VkImageView view; // the image's key
    uint32_t layout;
    uint32_t stage;
    uint32_t access;
    uint32_t final_layout;
    uint32_t final_stage;
    uint32_t final_access;
} FfxFsr4VkExternalImageState;

typedef struct FfxFsr4VkFrameSlot {
    uint64_t frame_id;
    uint32_t used;
    uint32_t active;
} FfxFsr4VkFrameSlot;

// Format codes of resource descriptions.
#define FFX_FSR4_FORMAT_R32G32B32A32_SFLOAT 3u
#define FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT 4u
#define FFX_FSR4_FORMAT_R8_UINT 7u
#define FFX_FSR4_FORMAT_R32_UINT 8u
#define FFX_FSR4_FORMAT_R8G8B8A8_UNORM 10u
#define FFX_FSR4_FORMAT_B10G11R11_UFLOAT 16u
#define FFX_FSR4_FORMAT_R16G16_SFLOAT 18u
#define FFX_FSR4_FORMAT_R16G16_UINT 19u
#define FFX_FSR4_FORMAT_R16_SFLOAT 21u
#define FFX_FSR4_FORMAT_R8_UNORM 25u
#define FFX_FSR4_FORMAT_R32_SFLOAT 28u

// State bits of a registered resource.
#define FFX_FSR4_STATE_STORAGE 2u
#define FFX_FSR4_STATE_SAMPLED 4u

// Job kinds, and the id that names no resource.
#define FFX_FSR4_JOB_CLEAR 0u
#define FFX_FSR4_JOB_COPY 1u
#define FFX_FSR4_JOB_COMPUTE 2u
#define FFX_FSR4_NO_RESOURCE 0xFFFFFFFFu
// The write-buffer identifier of the scratch storage buffer.
#define FFX_FSR4_SCRATCH_BUFFER_IDENTIFIER 11u

// A resource as the model layer names it: the view of an image or the buffer
// of a buffer, with its description.
typedef struct FfxFsr4Resource {
    uint64_t handle;
    uint32_t kind; // 0 buffer, 1 or 2 image (2 two-dimensional)
    uint32_t format;
    uint32_t width; // a buffer's size in bytes
    uint32_t height;
    uint32_t depth;
    uint32_t mip_count;
    uint32_t state;
} FfxFsr4Resource;

typedef struct FfxFsr4ResourceCreateDesc {
    uint32_t kind; // 0 buffer, 1 or 2 image (2 requires a height)
    uint32_t format;
    uint32_t width; // a buffer without a size: a count of 4-byte elements
    uint32_t height;
    const void* data;
    uint64_t size;
} FfxFsr4ResourceCreateDesc;

typedef struct FfxFsr4VkResource {
    uint32_t kind; // 0 empty, 1 buffer, 2 image
    VkBuffer buffer;
    VkDeviceMemory memory;
    uint64_t size;
    VkImage image;
    VkImageView view;
    VkFormat vk_format;
    uint32_t width;
    uint32_t height;
    uint64_t memory_size;
    uint32_t external;
    uint32_t needs_initial_transition;
    uint32_t state;
    uint32_t layout, stage, access;
    uint32_t final_layout, final_stage, final_access;
    uint32_t state_valid;
    uint32_t transitioned;
} FfxFsr4VkResource;

typedef struct FfxFsr4VkUpload {
    VkBuffer staging_buffer;
    VkDeviceMemory staging_memory;
    uint32_t resource_id;
    uint64_t size;
    uint64_t staging_memory_size;
    uint32_t recorded;
    uint64_t frame_id;
} FfxFsr4VkUpload;

typedef struct FfxFsr4ConstantBlock {
    uint64_t offset;
    uint32_t size;
} FfxFsr4ConstantBlock;

typedef struct FfxFsr4GpuJob {
    uint32_t kind; // 0 clear, 1 copy, 2 compute
    // clear
    float color[4];
    uint32_t resource_id;
    // copy
    uint32_t source_id, source_offset, destination_id, destination_offset, size;
    // compute
    uint64_t pipeline_id;
    uint32_t storage_image_count, sampled_image_count, read_buffer_count, write_buffer_count, constant_block_count;
    uint32_t write_buffer_identifier;
    uint32_t dispatch[3];
    uint32_t sampled_images[21];
    uint32_t read_buffers[2];
    uint32_t storage_images[13];
    uint32_t write_buffers[2];
    FfxFsr4ConstantBlock constant_blocks[2];
} FfxFsr4GpuJob;

// One compute pipeline of a shader slot; record i belongs to slot i. A record
// whose pipeline is null is empty.
typedef struct FfxFsr4Pipeline {
    VkPipeline pipeline;
    VkPipelineLayout pipeline_layout;
    VkDescriptorSetLayout set_layout;
    uint32_t writer; // 1 general writer (slots 0, 13, 14, 15), 0 model-pass writer
    uint32_t used_bindings[FFX_FSR4_BINDING_COUNT];
} FfxFsr4Pipeline;

typedef struct FfxFsr4VkShaderCopy {
    uint32_t* code;
    size_t size;
    const char* entry;
} FfxFsr4VkShaderCopy;

typedef struct FfxFsr4VkContext {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocator;
    VkDescriptorPool descriptor_pools[FFX_FSR4_VK_FRAME_SLOTS];
    VkSampler sampler;
    VkBuffer ring_buffer;
    VkDeviceMemory ring_memory;
    void* ring_mapped;
    FfxFsr4VkFrameSlot slots[FFX_FSR4_VK_FRAME_SLOTS];
    int32_t current_slot;
    uint64_t ring_memory_size;
    FfxFsr4VkResource resources[FFX_FSR4_VK_MAX_RESOURCES];
    uint32_t resource_count;
    FfxFsr4VkExternalImageState external_images[FFX_FSR4_VK_MAX_EXTERNAL_IMAGES];
    uint32_t external_count;
    FfxFsr4Pipeline pipelines[FFX_FSR4_VK_MAX_PIPELINES];
    FfxFsr4GpuJob jobs[FFX_FSR4_VK_MAX_JOBS];
    uint32_t job_count;
    FfxFsr4VkUpload uploads[FFX_FSR4_VK_MAX_UPLOADS];
    uint32_t upload_count;
    FfxFsr4VkShaderCopy shaders[FFX_FSR4_VK_SHADER_SLOTS];
    void* initializers;
    size_t initializers_size;
    void* pre_pass_weights;
    size_t pre_pass_weights_size;
    uint32_t float16;
    uint32_t int8;
    uint32_t integer_dot_product;
    uint32_t derivatives;
    VkQueryPool query_pool;
    float timestamp_period;
    uint32_t timestamps_written[FFX_FSR4_VK_FRAME_SLOTS];
    uint32_t timestamp_pass[FFX_FSR4_VK_FRAME_SLOTS][32];
    double pass_ms[32];
    uint32_t pass_count[32];
    uint64_t profiled_frames;
} FfxFsr4VkContext;

// The result of the layout check of one shader.
typedef struct FfxFsr4ShaderLayout {
    VkDescriptorSetLayoutBinding bindings[FFX_FSR4_BINDING_COUNT];
    uint32_t used_bindings[FFX_FSR4_BINDING_COUNT];
    uint32_t binding_count;
} FfxFsr4ShaderLayout;

typedef struct FfxFsr4EffectMemoryUsage {
    uint64_t total;
    uint64_t second;
} FfxFsr4EffectMemoryUsage;

typedef struct FfxFsr4DeviceCapabilities {
    uint32_t shader_model;
    uint32_t reserved;
    bool float16;
    bool int8_dot_product;
    uint8_t zeros[62];
} FfxFsr4DeviceCapabilities;

// The counts a pass binds, optional input of CreatePipeline.
typedef struct FfxFsr4PipelineBindingCounts {
    uint32_t constant_block_count;
    uint32_t sampled_image_count;
    uint32_t storage_image_count;
    uint32_t read_buffer_count;
    uint32_t write_buffer_count;
} FfxFsr4PipelineBindingCounts;

typedef struct FfxFsr4PassDescription {
    uint32_t pass_index;
    const wchar_t* name;
} FfxFsr4PassDescription;

typedef struct FfxFsr4PipelineState {
    uint64_t pipeline_id; // shader slot + 1
    uint32_t storage_image_count;
    uint32_t sampled_image_count;
    uint32_t read_buffer_count;
    uint32_t write_buffer_count;
    uint32_t constant_block_count;
} FfxFsr4PipelineState;

typedef uint32_t (*FfxFsr4GetSDKVersionFn)(FfxFsr4BackendInterface*);
typedef int32_t (*FfxFsr4GetEffectGpuMemoryUsageFn)(FfxFsr4BackendInterface*, uint32_t, FfxFsr4EffectMemoryUsage*);
typedef int32_t (*FfxFsr4CreateBackendContextFn)(FfxFsr4BackendInterface*, uint32_t, const void*, uint32_t*);
typedef int32_t (*FfxFsr4GetDeviceCapabilitiesFn)(FfxFsr4BackendInterface*, FfxFsr4DeviceCapabilities*);
typedef int32_t (*FfxFsr4DestroyBackendContextFn)(FfxFsr4BackendInterface*, uint32_t);
typedef int32_t (*FfxFsr4CreateResourceFn)(FfxFsr4BackendInterface*, const FfxFsr4ResourceCreateDesc*, uint32_t,
                                           uint32_t*);
typedef int32_t (*FfxFsr4RegisterResourceFn)(FfxFsr4BackendInterface*, const FfxFsr4Resource*, uint32_t, uint32_t*);
typedef FfxFsr4Resource (*FfxFsr4GetResourceFn)(FfxFsr4BackendInterface*, uint32_t);
typedef int32_t (*FfxFsr4UnregisterResourcesFn)(FfxFsr4BackendInterface*, VkCommandBuffer, uint32_t);
typedef int32_t (*FfxFsr4DestroyResourceFn)(FfxFsr4BackendInterface*, uint32_t);
typedef int32_t (*FfxFsr4MapResourceFn)(FfxFsr4BackendInterface*, uint32_t, void**);
typedef int32_t (*FfxFsr4UnmapResourceFn)(FfxFsr4BackendInterface*, uint32_t);
typedef int32_t (*FfxFsr4StageConstantBufferDataFn)(FfxFsr4BackendInterface*, const void*, uint32_t,
                                                    FfxFsr4ConstantBlock*);
typedef int32_t (*FfxFsr4ScheduleGpuJobFn)(FfxFsr4BackendInterface*, const FfxFsr4GpuJob*);
typedef int32_t (*FfxFsr4ExecuteGpuJobsFn)(FfxFsr4BackendInterface*, VkCommandBuffer, uint32_t);
typedef int32_t (*FfxFsr4RegisterStaticResourceFn)(FfxFsr4BackendInterface*);
typedef int32_t (*FfxFsr4CreatePipelineFn)(FfxFsr4BackendInterface*, const FfxFsr4PipelineBindingCounts*,
                                           const FfxFsr4PassDescription*, const void*, FfxFsr4PipelineState*);
typedef int32_t (*FfxFsr4DestroyPipelineFn)(FfxFsr4BackendInterface*, FfxFsr4PipelineState*);
typedef int32_t (*FfxFsr4ReservedResultFn)(FfxFsr4BackendInterface*);
typedef void (*FfxFsr4ReservedFn)(FfxFsr4BackendInterface*);

struct FfxFsr4BackendInterface {
    FfxFsr4GetSDKVersionFn GetSDKVersion;
    FfxFsr4GetEffectGpuMemoryUsageFn GetEffectGpuMemoryUsage;
    FfxFsr4CreateBackendContextFn CreateBackendContext;
    FfxFsr4GetDeviceCapabilitiesFn GetDeviceCapabilities;
    FfxFsr4DestroyBackendContextFn DestroyBackendContext;
    FfxFsr4CreateResourceFn CreateResource;
    FfxFsr4RegisterResourceFn RegisterResource;
    FfxFsr4GetResourceFn GetResource;
    FfxFsr4UnregisterResourcesFn UnregisterResources;
    FfxFsr4RegisterStaticResourceFn RegisterStaticResource;
    FfxFsr4GetResourceFn GetResourceDescription;
    FfxFsr4DestroyResourceFn DestroyResource;
    FfxFsr4MapResourceFn MapResource;
    FfxFsr4UnmapResourceFn UnmapResource;
    FfxFsr4StageConstantBufferDataFn StageConstantBufferData;
    FfxFsr4CreatePipelineFn CreatePipeline;
    FfxFsr4DestroyPipelineFn DestroyPipeline;
    FfxFsr4ScheduleGpuJobFn ScheduleGpuJob;
    FfxFsr4ExecuteGpuJobsFn ExecuteGpuJobs;
    FfxFsr4ReservedResultFn Reserved19;
    FfxFsr4ReservedFn Reserved20;
    void* scratch;
    size_t scratch_size;
    FfxFsr4VkContext* context;
};

// The instance-level functions the context calls; a test may replace them.
typedef struct FfxFsr4VkInstanceFunctions {
    PFN_vkEnumerateDeviceExtensionProperties enumerate_device_extension_properties;
    PFN_vkGetPhysicalDeviceFeatures2 get_physical_device_features2;
    PFN_vkGetPhysicalDeviceFormatProperties get_physical_device_format_properties;
    PFN_vkGetPhysicalDeviceProperties get_physical_device_properties;
    PFN_vkGetPhysicalDeviceMemoryProperties get_physical_device_memory_properties;
} FfxFsr4VkInstanceFunctions;

// The table in use: the loader's functions unless replaced.
void ffxFsr4VkGetInstanceFunctions(FfxFsr4VkInstanceFunctions* out);
// Replaces the table; null restores the loader's functions.
void ffxFsr4VkSetInstanceFunctions(const FfxFsr4VkInstanceFunctions* functions);

size_t ffxFsr4VkGetScratchMemorySize(void);
int32_t ffxFsr4VkCreateContext(const FfxFsr4VkContextDesc* desc, FfxFsr4BackendInterface* out);
void ffxFsr4VkDestroyContext(void* context);

int32_t ffxFsr4VkBeginFrame(FfxFsr4BackendInterface* backend, uint64_t frame_id);
int32_t ffxFsr4VkRetireFrame(FfxFsr4BackendInterface* backend, uint64_t frame_id);
int32_t ffxFsr4VkSetExternalImageState(FfxFsr4BackendInterface* backend, const FfxFsr4VkExternalImageState* state);

VkImage ffxFsr4VkGetImage(FfxFsr4BackendInterface* backend, uint32_t resource_id);
uint32_t ffxFsr4VkGetWidth(FfxFsr4BackendInterface* backend, uint32_t resource_id);
uint32_t ffxFsr4VkGetHeight(FfxFsr4BackendInterface* backend, uint32_t resource_id);
uint32_t ffxFsr4VkNeedsInitialTransition(FfxFsr4BackendInterface* backend, uint32_t resource_id);
void ffxFsr4VkMarkImageInitialized(FfxFsr4BackendInterface* backend, uint32_t resource_id);
const void* ffxFsr4VkGetModelInitializer(FfxFsr4BackendInterface* backend, size_t* out_size);
const void* ffxFsr4VkGetPrePassWeights(FfxFsr4BackendInterface* backend, size_t* out_size);

// The layout check of one shader slot without collecting bindings: 0,
// 0xC4650720 (malformed or against the binding plan) or -1 (out of memory).
int32_t ffxFsr4VkValidateShaderLayout(const FfxFsr4VkShader* shader, uint32_t slot);

#ifdef __cplusplus
} // extern "C"
#endif
