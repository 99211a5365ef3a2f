// What the FSR 4.1.1 replay's units share: the pass table, the resource
// plan's sizes and the object's state.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411.h"

namespace Fsr411 {

inline constexpr uint32_t kPassCount = 29;
inline constexpr const char* kPassNames[kPassCount] = {
    "spd",         "prepass",     "pass0_post",  "pass1",      "pass1_post", "pass2",       "pass2_post",
    "pass3",       "pass3_post",  "pass4",       "pass4_post", "pass5",      "pass5_post",  "pass6",
    "pass6_post",  "pass7",       "pass7_post",  "pass8",      "pass8_post", "pass9",       "pass9_post",
    "pass10",      "pass10_post", "pass11",      "pass11_post", "pass12",    "pass12_post", "postpass",
    "rcas"};

inline constexpr uint64_t kInitializerSize = 131072;
inline constexpr uint64_t kScratchSmall = 20880256;
inline constexpr uint64_t kScratchLarge = 83232256;
inline constexpr uint64_t kTensorSizesSize = 512;
inline constexpr uint64_t kTensorSizesRange = 272;
inline constexpr uint32_t kShift[17] = {1, 0, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};
inline constexpr uint32_t kPassShift[16] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 2, 2, 1, 0, 0, 0};
inline constexpr uint32_t kPostShift[16] = {1, 1, 1, 2, 2, 2, 3, 3, 3, 2, 2, 1, 1, 0, 0, 0};
inline constexpr uint32_t kSlots = 8;
inline constexpr uint32_t kQueriesPerSlot = 30;
inline constexpr uint32_t kProfileFrames = 300;

// Indices into the images and buffers, in the order of the resource plan.
enum ImageIndex : uint32_t { kRecurrent, kHistory, kReprojected, kMlsrOutput, kExposure, kUnitExposure, kSpdAtomic, kAutoexpMip5 };
enum BufferIndex : uint32_t { kScratch, kInitializerBuffer, kStaging, kConstants, kTensorSizes };

struct Upscaler::Impl {
    struct Binding {
        uint32_t binding = 0;
        uint32_t type = 0;
        std::string name;
    };
    struct Pass {
        std::string entry = "main";
        uint32_t local_x = 1, local_y = 1, local_z = 1;
        std::vector<Binding> bindings;
        VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
        VkPipelineLayout pipeline_layout = VK_NULL_HANDLE;
        VkPipeline pipeline = VK_NULL_HANDLE;
    };
    struct Img {
        VkImage image = VK_NULL_HANDLE;
        VkImageView view = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    struct Buf {
        VkBuffer buffer = VK_NULL_HANDLE;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        uint64_t size = 0;
        void* mapped = nullptr;
    };

    VkPhysicalDevice physical_device;
    VkDevice device;
    std::string directory;
    std::string error;
    VkPhysicalDeviceMemoryProperties memory_properties{};
    uint64_t uniform_alignment = 256;
    PFN_vkCmdPushDescriptorSetKHR push_descriptor = nullptr;
    std::string variant;
    uint32_t width = 0, height = 0;
    bool created = false, uploaded = false;
    std::array<Pass, kPassCount> passes{};
    VkSampler sampler = VK_NULL_HANDLE;
    std::array<Img, 8> images{};
    std::array<Buf, 5> buffers{};
    std::vector<uint8_t> initializer;
    uint64_t frame_counter = 0;
    float prev_pre_exposure = 0.0f;
    VkQueryPool query_pool = VK_NULL_HANDLE;
    float timestamp_period = 1.0f;
    std::array<uint32_t, kSlots> slot_timestamps{};
    std::array<std::array<uint8_t, kPassCount>, kSlots> slot_passes{};
    std::array<double, kPassCount> pass_ms{};
    uint64_t profiled_frames = 0;

    Impl(VkPhysicalDevice physical_device, VkDevice device, std::string directory);

    bool Create(const std::string& variant, uint32_t w, uint32_t h, bool large_tier);
    bool LoadPass(uint32_t index);
    bool MakeImage(Img& img, VkFormat format, uint32_t w, uint32_t h);
    bool MakeBuffer(Buf& buf, uint64_t size, uint32_t usage, bool host_visible);
    void Destroy();
    // Memory of the first type with the wanted properties for the requirements.
    bool Allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags wanted, VkDeviceMemory& memory);
    void Upload(VkCommandBuffer cmd);
    bool Record(const Frame& frame);
    // The variant a frame's sizes choose, or empty when they are refused.
    static std::string Variant(const Frame& frame);
    void CollectProfile(uint32_t slot);

    bool Fail(std::string text) {
        error = std::move(text);
        return false;
    }
};

// The work groups of pass i at output size W8 x H8 (rounded up to 8) and
// render size rw x rh; large is the t2160 tier.
struct Groups {
    uint32_t x, y;
};
Groups DispatchSize(uint32_t index, uint32_t local_x, uint32_t w8, uint32_t h8, uint32_t rw, uint32_t rh, bool large);

// Reads a module's entry point, work-group size and bindings into a pass.
enum class Reflection { Ok, NotSpirv, Malformed };
Reflection Reflect(const std::vector<uint32_t>& words, Upscaler::Impl::Pass& pass);

// IEEE 754 half precision of a float, rounded to nearest even.
uint16_t HalfOf(float value);

} // namespace Fsr411
