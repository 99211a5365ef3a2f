// Runs SPIR-V modules built by the back-end tests on the device, in a fresh
// process with the validation layer on, and prints what they wrote.
//   compute <module.spv> <groups_x> <push.bin|-> <buf0.bin> [<buf1.bin> ...]
//     binds buffer i (filled from its file) at binding i of set 0, pushes the
//     128-byte block, dispatches and prints "buf<i> <hex word> ..." per buffer.
#include <vulkan/vulkan.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

std::vector<u32> ReadWords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<u32> words((bytes.size() + 3) / 4, 0);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

// A host-visible storage buffer.
struct HostBuffer {
    HostBuffer(const Vulkan::Instance& instance_, std::size_t size_) : instance(instance_), size(size_) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
        VmaAllocationCreateInfo alloc{};
        alloc.usage = VMA_MEMORY_USAGE_AUTO;
        alloc.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo out{};
        VkBuffer raw = VK_NULL_HANDLE;
        vmaCreateBuffer(instance.GetAllocator(), &info, &alloc, &raw, &memory, &out);
        buffer = raw;
        mapped = out.pMappedData;
    }
    ~HostBuffer() { vmaDestroyBuffer(instance.GetAllocator(), buffer, memory); }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    const Vulkan::Instance& instance;
    std::size_t size;
    vk::Buffer buffer;
    VmaAllocation memory = nullptr;
    void* mapped = nullptr;
};

vk::ShaderModule MakeModule(vk::Device device, const std::vector<u32>& words) {
    vk::ShaderModuleCreateInfo info{};
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    return Vulkan::Check(device.createShaderModule(info));
}

int Compute(const Vulkan::Instance& instance, int argc, char** argv) {
    if (argc < 6) {
        return 2;
    }
    const vk::Device device = instance.GetDevice();
    const std::vector<u32> code = ReadWords(argv[2]);
    const u32 groups = static_cast<u32>(std::stoul(argv[3]));
    std::vector<u32> push(32, 0);
    if (std::string{argv[4]} != "-") {
        const std::vector<u32> given = ReadWords(argv[4]);
        std::copy_n(given.begin(), std::min<std::size_t>(given.size(), 32), push.begin());
    }
    std::vector<std::unique_ptr<HostBuffer>> buffers;
    for (int i = 5; i < argc; ++i) {
        const std::vector<u32> words = ReadWords(argv[i]);
        auto& buffer = buffers.emplace_back(std::make_unique<HostBuffer>(instance, words.size() * 4));
        std::memcpy(buffer->mapped, words.data(), words.size() * 4);
        vmaFlushAllocation(instance.GetAllocator(), buffer->memory, 0, VK_WHOLE_SIZE);
    }

    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < buffers.size(); ++i) {
        bindings.push_back({i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute});
    }
    vk::DescriptorSetLayoutCreateInfo set_info{};
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    const vk::DescriptorSetLayout set_layout = Vulkan::Check(device.createDescriptorSetLayout(set_info));
    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 128};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    const vk::PipelineLayout layout = Vulkan::Check(device.createPipelineLayout(layout_info));
    const vk::ShaderModule module = MakeModule(device, code);
    vk::ComputePipelineCreateInfo pipeline_info{};
    pipeline_info.stage = vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eCompute, module, "main"};
    pipeline_info.layout = layout;
    const vk::Pipeline pipeline = Vulkan::Check(device.createComputePipeline({}, pipeline_info));

    const vk::DescriptorPoolSize pool_size{vk::DescriptorType::eStorageBuffer, static_cast<u32>(buffers.size())};
    vk::DescriptorPoolCreateInfo pool_info{};
    pool_info.maxSets = 1;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &pool_size;
    const vk::DescriptorPool pool = Vulkan::Check(device.createDescriptorPool(pool_info));
    vk::DescriptorSetAllocateInfo alloc_info{};
    alloc_info.descriptorPool = pool;
    alloc_info.descriptorSetCount = 1;
    alloc_info.pSetLayouts = &set_layout;
    const vk::DescriptorSet set = Vulkan::Check(device.allocateDescriptorSets(alloc_info)).front();
    std::vector<vk::DescriptorBufferInfo> infos;
    infos.reserve(buffers.size());
    std::vector<vk::WriteDescriptorSet> writes;
    for (u32 i = 0; i < buffers.size(); ++i) {
        infos.push_back({buffers[i]->buffer, 0, VK_WHOLE_SIZE});
        writes.push_back({set, i, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &infos.back()});
    }
    device.updateDescriptorSets(writes, {});

    vk::CommandPoolCreateInfo cmd_pool_info{};
    cmd_pool_info.queueFamilyIndex = instance.GetQueueFamilyIndex();
    const vk::CommandPool cmd_pool = Vulkan::Check(device.createCommandPool(cmd_pool_info));
    const vk::CommandBuffer cmdbuf =
        Vulkan::Check(device.allocateCommandBuffers({cmd_pool, vk::CommandBufferLevel::ePrimary, 1})).front();
    Vulkan::Check(cmdbuf.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, set, {});
    cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 128, push.data());
    cmdbuf.dispatch(groups, 1, 1);
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite, vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader, vk::PipelineStageFlagBits::eHost, {},
                           barrier, {}, {});
    Vulkan::Check(cmdbuf.end());
    vk::SubmitInfo submit{};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmdbuf;
    Vulkan::Check(instance.GetGraphicsQueue().submit(submit));
    Vulkan::Check(device.waitIdle());

    for (std::size_t i = 0; i < buffers.size(); ++i) {
        vmaInvalidateAllocation(instance.GetAllocator(), buffers[i]->memory, 0, VK_WHOLE_SIZE);
        std::printf("buf%zu", i);
        const u32* words = static_cast<const u32*>(buffers[i]->mapped);
        for (std::size_t w = 0; w < buffers[i]->size / 4; ++w) {
            std::printf(" %08x", words[w]);
        }
        std::printf("\n");
    }
    device.destroyCommandPool(cmd_pool);
    device.destroyDescriptorPool(pool);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    int status = 2;
    {
        Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
        if (command == "compute") {
            status = Compute(instance, argc, argv);
        }
    }
    std::fflush(stdout);
    return status;
}
