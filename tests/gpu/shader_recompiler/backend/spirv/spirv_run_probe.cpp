// Runs SPIR-V modules built by the back-end tests on the device, in a fresh
// process with the validation layer on, and prints what they wrote.
//   subgroup
//     prints "subgroup <size>": the device's subgroup size, as a module
//     without subgroup size control sees it.
//   compute <module.spv> <groups_x> <push.bin|-> <buf0.bin> [<buf1.bin> ...]
//     binds buffer i (filled from its file) at binding i of set 0, pushes the
//     128-byte block, dispatches and prints "buf<i> <hex word> ..." per buffer.
//   fragment <vertex.spv> <fragment.spv> <width> <height> [<push.bin>]
//     draws one triangle of three vertices into an RGBA32F target and prints
//     "px <x> <y> <hex r> <hex g> <hex b> <hex a>" per pixel.
//   tess <vertex.spv> <control.spv> <evaluation.spv> <fragment.spv> <width>
//        <height> <vertices> <control points>
//     the same with tessellation stages, drawing patches.
//   address <vertex.spv> <fragment.spv> <width> <height> <push.bin>
//           <marker hex> <buf.bin> [<marker hex> <buf.bin> ...]
//     the fragment draw with device-address buffers: each buffer is filled
//     from its file and its address replaces the 64-bit constant
//     `marker` in the vertex module; prints the pixels, then
//     "buf<i> <hex word> ..." per buffer after the draw.
//   bound <vertex.spv> <fragment.spv> <width> <height> <resource> ...
//     the fragment draw with resource i at binding i of set 0, seen by every
//     graphics stage: "storage=<buf.bin>" (a storage buffer, printed as
//     "buf<n> <hex word> ..." after the draw, n counting storage buffers),
//     "texture=<w>x<h>=<texels.bin>" (a sampled RGBA8 unorm image) or
//     "sampler" (nearest filtering, clamped to the edge). Two more forms
//     are no descriptors: "vertex=<binding>:<vk format>:<stride>:<divisor>=
//     <buf.bin>" binds a vertex buffer at that vertex input binding, with
//     the attribute of the same location (instance rate when the divisor
//     is not 0), and "instances=<n>" draws n instances.
#include <vulkan/vulkan.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace {

// A file's bytes become little groups of four, rounded up to whole words: 5 bytes give (5 + 3) / 4
// = 2 words, the last padded with zero bytes. A path that cannot be opened reads as empty and
// gives an empty vector, with no error raised here.
std::vector<u32> ReadWords(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file), {}};
    std::vector<u32> words((bytes.size() + 3) / 4, 0);
    // An empty vector may hand out a null data pointer, which memcpy does not accept even for zero
    // bytes.
    if (!bytes.empty()) {
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    return words;
}

// A host-visible storage buffer.
struct HostBuffer {
    // The buffer, its allocation and its mapping live and die together. The instance is held by
    // reference and supplies the allocator again in the destructor, so it has to outlive every
    // HostBuffer. Callers pass in extra_usage whatever goes beyond storage access, such as vertex
    // input, transfer source or device address.
    HostBuffer(const Vulkan::Instance& instance_, std::size_t size_, VkBufferUsageFlags extra_usage = 0)
        : instance(instance_), size(size_) {
        // VMA takes the plain C structures, so sType has to be set by hand here, unlike the vk::
        // types used elsewhere.
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = size;
        // The transfer destination bit lets the same type receive the copy of the colour image in
        // Fragment.
        info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT | extra_usage;
        VmaAllocationCreateInfo alloc{};
        alloc.usage = VMA_MEMORY_USAGE_AUTO;
        // Random host access asks for memory the CPU can also read sensibly, since results are
        // read back through the same pointer. The mapped flag keeps the memory mapped for the
        // allocation's whole life, so nobody maps or unmaps it.
        alloc.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VmaAllocationInfo out{};
        VkBuffer raw = VK_NULL_HANDLE;
        vmaCreateBuffer(instance.GetAllocator(), &info, &alloc, &raw, &memory, &out);
        buffer = raw;
        mapped = out.pMappedData;
    }
    ~HostBuffer() { vmaDestroyBuffer(instance.GetAllocator(), buffer, memory); }
    // A copy would destroy the same buffer and allocation twice, so buffers are held by unique_ptr
    // wherever a vector has to store them.
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    const Vulkan::Instance& instance;
    // Size in bytes. The callers pass a whole number of words, which PrintBuffer relies on when it
    // divides by four.
    std::size_t size;
    vk::Buffer buffer;
    VmaAllocation memory = nullptr;
    // Writes through this pointer need a flush before the device uses them, and device results
    // need an invalidate before they are read, because the memory type VMA picks may not be
    // coherent.
    void* mapped = nullptr;
};

// Prints a buffer's words after the device wrote it.
void PrintBuffer(const Vulkan::Instance& instance, std::size_t index, const HostBuffer& buffer) {
    // The caller must already have waited for the device. The invalidate then drops stale CPU
    // cache lines, so the loop sees what the shader wrote.
    vmaInvalidateAllocation(instance.GetAllocator(), buffer.memory, 0, VK_WHOLE_SIZE);
    std::printf("buf%zu", index);
    const u32* words = static_cast<const u32*>(buffer.mapped);
    for (std::size_t w = 0; w < buffer.size / 4; ++w) {
        std::printf(" %08x", words[w]);
    }
    std::printf("\n");
}

// The caller owns the module and destroys it by hand once the pipeline made from it is no longer
// needed.
vk::ShaderModule MakeModule(vk::Device device, const std::vector<u32>& words) {
    vk::ShaderModuleCreateInfo info{};
    // codeSize is in bytes although pCode points to words.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    return Vulkan::Check(device.createShaderModule(info));
}

// Runs one dispatch from start to finish: load the files, build a set with one storage buffer per
// remaining argument, record, submit, wait, print. Returns 2 when arguments are missing and 0
// after printing.
int Compute(const Vulkan::Instance& instance, int argc, char** argv) {
    // Six entries are the program name, the command, the module, the group count, the push file
    // and at least one buffer.
    if (argc < 6) {
        return 2;
    }
    const vk::Device device = instance.GetDevice();
    const std::vector<u32> code = ReadWords(argv[2]);
    const u32 groups = static_cast<u32>(std::stoul(argv[3]));
    // 32 words are the 128 bytes of the push block. A shorter file leaves the tail zero, a longer
    // one is cut off: a 12-byte file fills words 0 to 2 and words 3 to 31 stay zero.
    std::vector<u32> push(32, 0);
    if (std::string{argv[4]} != "-") {
        const std::vector<u32> given = ReadWords(argv[4]);
        std::copy_n(given.begin(), std::min<std::size_t>(given.size(), 32), push.begin());
    }
    std::vector<std::unique_ptr<HostBuffer>> buffers;
    for (int i = 5; i < argc; ++i) {
        const std::vector<u32> words = ReadWords(argv[i]);
        // Holding each buffer by pointer keeps the HostBuffer in place when the vector grows, as
        // it can be neither copied nor moved.
        auto& buffer = buffers.emplace_back(std::make_unique<HostBuffer>(instance, words.size() * 4));
        std::memcpy(buffer->mapped, words.data(), words.size() * 4);
        // Makes the bytes just copied visible to the device if the memory is not coherent; the
        // later queue submission covers the rest of the host-to-device dependency.
        vmaFlushAllocation(instance.GetAllocator(), buffer->memory, 0, VK_WHOLE_SIZE);
    }

    std::vector<vk::DescriptorSetLayoutBinding> bindings;
    for (u32 i = 0; i < buffers.size(); ++i) {
        // The index in the vector is the binding number, so argv[5] becomes binding 0, argv[6]
        // binding 1 and so on. The descriptor writes below use the same index.
        bindings.push_back({i, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute});
    }
    vk::DescriptorSetLayoutCreateInfo set_info{};
    set_info.bindingCount = static_cast<u32>(bindings.size());
    set_info.pBindings = bindings.data();
    const vk::DescriptorSetLayout set_layout = Vulkan::Check(device.createDescriptorSetLayout(set_info));
    // The range matches the pushConstants call below in stage, offset and size. Every Vulkan
    // device has to accept at least 128 bytes.
    const vk::PushConstantRange range{vk::ShaderStageFlagBits::eCompute, 0, 128};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &range;
    const vk::PipelineLayout layout = Vulkan::Check(device.createPipelineLayout(layout_info));
    const vk::ShaderModule module = MakeModule(device, code);
    vk::ComputePipelineCreateInfo pipeline_info{};
    // The entry point must be called "main" in the module.
    pipeline_info.stage = vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eCompute, module, "main"};
    pipeline_info.layout = layout;
    const vk::Pipeline pipeline = Vulkan::Check(device.createComputePipeline({}, pipeline_info));

    // One set is allocated from this pool, so it needs exactly as many storage descriptors as
    // there are buffers.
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
    // The writes keep pointers into this vector until updateDescriptorSets runs. Without the
    // reserve, a later push_back could move the elements and leave the earlier pointers dangling.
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
    // The full block is pushed even when the argument was "-", so the shader reads zeros and not
    // undefined values.
    cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, 128, push.data());
    cmdbuf.dispatch(groups, 1, 1);
    // Waiting for the device does not by itself make shader writes available to the host; this
    // barrier does, and the invalidate in PrintBuffer completes the path.
    const vk::MemoryBarrier barrier{vk::AccessFlagBits::eShaderWrite, vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eComputeShader, vk::PipelineStageFlagBits::eHost, {},
                           barrier, {}, {});
    Vulkan::Check(cmdbuf.end());
    vk::SubmitInfo submit{};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmdbuf;
    Vulkan::Check(instance.GetGraphicsQueue().submit(submit));
    // Both the printing and the destruction below need the device to be finished with the buffers,
    // the set and the pipeline.
    Vulkan::Check(device.waitIdle());

    for (std::size_t i = 0; i < buffers.size(); ++i) {
        PrintBuffer(instance, i, *buffers[i]);
    }
    // Destroying the pools also frees the command buffer and the descriptor set taken from them,
    // so neither is freed on its own. The storage buffers go last, when the vector leaves scope.
    device.destroyCommandPool(cmd_pool);
    device.destroyDescriptorPool(pool);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(module);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    return 0;
}

// Moves the whole colour image from one layout to another.
void Transition(vk::CommandBuffer cmdbuf, vk::Image image, vk::AccessFlags src_access, vk::AccessFlags dst_access,
                vk::ImageLayout from, vk::ImageLayout to, vk::PipelineStageFlags src_stage,
                vk::PipelineStageFlags dst_stage) {
    // Covers the colour aspect of one mip level and one layer, which is all that CreateImage
    // makes. Ignoring both queue families means that ownership stays where it is.
    const vk::ImageMemoryBarrier barrier{src_access,
                                         dst_access,
                                         from,
                                         to,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         VK_QUEUE_FAMILY_IGNORED,
                                         image,
                                         {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmdbuf.pipelineBarrier(src_stage, dst_stage, {}, {}, {}, barrier);
}

// The parsed form of the drawing commands. A width of 0 is the default and marks arguments that
// could not be used, which Fragment turns into status 2.
struct Draw {
    std::string vertex;
    std::string control;
    std::string evaluation;
    std::string fragment;
    u32 width = 0;
    u32 height = 0;
    // Path of the push block file; empty means a block of zeros.
    std::string push;
    u32 vertices = 3;
    // 0 draws a plain triangle list. A nonzero value switches on the two tessellation stages and
    // is the patch size.
    u32 control_points = 0;
    // Device-address buffers: the marker constant each one's address
    // replaces, and the file it starts from.
    std::vector<std::pair<u64, std::string>> addressed;
    // Descriptors of set 0, by binding.
    std::vector<std::string> bound;
    // One vertex buffer with a single attribute, whose location equals the binding number.
    struct VertexInput {
        u32 binding = 0;
        vk::Format format{};
        u32 stride = 0;
        // A value of n above 0 moves to the next element after n instances, so with 3 the
        // instances 0 to 2 share the first element.
        u32 divisor = 0; // 0: per vertex
        std::string path;
    };
    std::vector<VertexInput> vertex_inputs;
    u32 instances = 1;
};

// "<binding>:<format>:<stride>:<divisor>=<file>"
Draw::VertexInput ParseVertexInput(const std::string& spec) {
    Draw::VertexInput input;
    std::size_t at = 0;
    // Reads the number from `at` up to the next `end` character and steps past it. As each call
    // moves `at`, the calls below must stay in the order of the text. For "2:37:4:1=v.bin" they
    // return 2, 37, 4 and 1, leaving `at` at 9, where the path starts.
    const auto field = [&](char end) {
        const std::size_t stop = spec.find(end, at);
        const u32 value = static_cast<u32>(std::stoul(spec.substr(at, stop - at)));
        at = stop + 1;
        return value;
    };
    input.binding = field(':');
    // The format is given as the number of the VkFormat value and is cast without a lookup.
    input.format = static_cast<vk::Format>(field(':'));
    input.stride = field(':');
    input.divisor = field('=');
    input.path = spec.substr(at);
    return input;
}

// Replaces every 64-bit literal `from` (two words, low first) with `to`.
void PatchAddress(std::vector<u32>& words, u64 from, u64 to) {
    // The first five words are the SPIR-V header and hold no constants. SPIR-V stores the low word
    // of a 64-bit literal first, so the marker 1122334455667788 is found as 55667788 followed by
    // 11223344. The search looks at word pairs and not at instructions, so a marker must be a
    // value that occurs nowhere else in the module.
    for (std::size_t i = 5; i + 1 < words.size(); ++i) {
        if (words[i] == static_cast<u32>(from) && words[i + 1] == static_cast<u32>(from >> 32)) {
            words[i] = static_cast<u32>(to);
            words[i + 1] = static_cast<u32>(to >> 32);
        }
    }
}

// Turns the arguments of the four drawing commands into one Draw, so that Fragment needs no
// knowledge of the command. With too few arguments it returns the default Draw, whose zero width
// stops Fragment.
Draw ParseDraw(int argc, char** argv) {
    Draw draw;
    if (std::string{argv[1]} == "tess") {
        // The last argument needed is argv[9], the number of control points.
        if (argc < 10) {
            return draw;
        }
        draw.vertex = argv[2];
        draw.control = argv[3];
        draw.evaluation = argv[4];
        draw.fragment = argv[5];
        draw.width = static_cast<u32>(std::stoul(argv[6]));
        draw.height = static_cast<u32>(std::stoul(argv[7]));
        draw.vertices = static_cast<u32>(std::stoul(argv[8]));
        draw.control_points = static_cast<u32>(std::stoul(argv[9]));
        return draw;
    }
    if (argc < 6) {
        return draw;
    }
    draw.vertex = argv[2];
    draw.fragment = argv[3];
    draw.width = static_cast<u32>(std::stoul(argv[4]));
    draw.height = static_cast<u32>(std::stoul(argv[5]));
    // Holds for "fragment", where the file is optional, and for "address", where it comes before
    // the marker pairs.
    draw.push = argc > 6 ? argv[6] : "";
    if (std::string{argv[1]} == "bound") {
        // In a "bound" command argv[6] is already the first resource and not a push file, so the
        // value set above is dropped and the block stays zero.
        draw.push.clear();
        for (int i = 6; i < argc; ++i) {
            const std::string spec = argv[i];
            // Searching backwards from position 0 can only match at the start, which makes this a
            // prefix test. The substr offsets 7 and 10 are the lengths of the two prefixes.
            if (spec.rfind("vertex=", 0) == 0) {
                draw.vertex_inputs.push_back(ParseVertexInput(spec.substr(7)));
            } else if (spec.rfind("instances=", 0) == 0) {
                draw.instances = static_cast<u32>(std::stoul(spec.substr(10)));
            } else {
                // Vertex buffers and the instance count never get here, so they use up no binding
                // number: "storage=a vertex=... sampler" puts the storage buffer at binding 0 and
                // the sampler at binding 1.
                draw.bound.push_back(spec);
            }
        }
    }
    if (std::string{argv[1]} == "address") {
        // Markers and files come in pairs from argv[7] on; a marker at the end without a file is
        // ignored. The marker is read as hexadecimal, with or without a leading 0x.
        for (int i = 7; i + 1 < argc; i += 2) {
            draw.addressed.emplace_back(std::stoull(argv[i], nullptr, 16), argv[i + 1]);
        }
    }
    return draw;
}

// A single-level 2D image in device memory.
vk::Image CreateImage(const Vulkan::Instance& instance, vk::Format format, u32 width, u32 height,
                      VkImageUsageFlags usage, VmaAllocation& memory) {
    // The zeroed structure leaves the initial layout undefined, so users of the image start with a
    // transition from eUndefined.
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = static_cast<VkFormat>(format);
    image_info.extent = {width, height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_info.usage = usage;
    VmaAllocationCreateInfo alloc{};
    alloc.usage = VMA_MEMORY_USAGE_AUTO;
    VkImage raw = VK_NULL_HANDLE;
    // The allocation goes back through `memory`. The caller owns both and has to release them
    // together with vmaDestroyImage.
    vmaCreateImage(instance.GetAllocator(), &image_info, &alloc, &raw, &memory, nullptr);
    return raw;
}

// The descriptors of a "bound" draw: set 0 with its buffers, images and
// samplers, and the texel uploads recorded before the draw.
class BoundResources {
public:
    // Builds everything in one go: Add creates each resource and reports its descriptor type, then
    // the layout, pool and set are made from those types. The texel copies are not done here, as
    // they need a command buffer; Upload records them.
    BoundResources(const Vulkan::Instance& instance_, const std::vector<std::string>& specs)
        : instance(instance_), device(instance_.GetDevice()) {
        std::vector<vk::DescriptorSetLayoutBinding> bindings;
        std::vector<vk::DescriptorPoolSize> sizes;
        for (u32 i = 0; i < specs.size(); ++i) {
            // Add appends exactly one entry per call, which keeps entries[i], bindings[i] and
            // binding number i in step.
            const vk::DescriptorType type = Add(specs[i]);
            bindings.push_back({i, type, 1, vk::ShaderStageFlagBits::eAllGraphics});
            // The same type may appear in several pool sizes; Vulkan adds their counts up.
            sizes.push_back({type, 1});
        }
        vk::DescriptorSetLayoutCreateInfo set_info{};
        set_info.bindingCount = static_cast<u32>(bindings.size());
        set_info.pBindings = bindings.data();
        set_layout = Vulkan::Check(device.createDescriptorSetLayout(set_info));
        // The layout is made even without resources, because Fragment always puts one set layout
        // into its pipeline layout. The pool and the set stay null, and Fragment tests the set
        // before binding it.
        if (bindings.empty()) {
            return;
        }
        vk::DescriptorPoolCreateInfo pool_info{};
        pool_info.maxSets = 1;
        pool_info.poolSizeCount = static_cast<u32>(sizes.size());
        pool_info.pPoolSizes = sizes.data();
        pool = Vulkan::Check(device.createDescriptorPool(pool_info));
        vk::DescriptorSetAllocateInfo alloc_info{};
        alloc_info.descriptorPool = pool;
        alloc_info.descriptorSetCount = 1;
        alloc_info.pSetLayouts = &set_layout;
        set = Vulkan::Check(device.allocateDescriptorSets(alloc_info)).front();
        std::vector<vk::DescriptorBufferInfo> buffer_infos;
        std::vector<vk::DescriptorImageInfo> image_infos;
        // Room for the largest possible number is reserved up front, because the writes point into
        // these vectors and a reallocation would break the earlier pointers.
        buffer_infos.reserve(entries.size());
        image_infos.reserve(entries.size());
        std::vector<vk::WriteDescriptorSet> writes;
        for (u32 i = 0; i < entries.size(); ++i) {
            const Entry& entry = entries[i];
            vk::WriteDescriptorSet write{set, i, 0, 1, bindings[i].descriptorType};
            if (entry.buffer) {
                write.pBufferInfo = &buffer_infos.emplace_back(entry.buffer->buffer, 0, VK_WHOLE_SIZE);
            } else {
                // A sampler entry has no view and a texture entry has no sampler; Vulkan reads
                // only the fields that fit the descriptor type. The layout named for a view is the
                // one Upload leaves the image in.
                write.pImageInfo = &image_infos.emplace_back(entry.sampler, entry.view,
                                                             entry.view ? vk::ImageLayout::eShaderReadOnlyOptimal
                                                                        : vk::ImageLayout::eUndefined);
            }
            writes.push_back(write);
        }
        device.updateDescriptorSets(writes, {});
    }
    // Must run after the device has finished the draw. Each entry fills only some of its handles,
    // and destroying a null sampler, view or pool does nothing. The view goes before its image,
    // and the HostBuffers follow when the entries themselves are destroyed.
    ~BoundResources() {
        for (Entry& entry : entries) {
            device.destroySampler(entry.sampler);
            device.destroyImageView(entry.view);
            if (entry.image) {
                vmaDestroyImage(instance.GetAllocator(), entry.image, entry.image_memory);
            }
        }
        device.destroyDescriptorPool(pool);
        device.destroyDescriptorSetLayout(set_layout);
    }
    BoundResources(const BoundResources&) = delete;
    BoundResources& operator=(const BoundResources&) = delete;

    // Copies the texels into their images, ready for sampling.
    void Upload(vk::CommandBuffer cmdbuf) const {
        // Has to be recorded before beginRendering, since copies and these layout transitions are
        // not allowed inside a rendering scope.
        for (const Entry& entry : entries) {
            if (!entry.image) {
                continue;
            }
            // Coming from eUndefined discards the old contents, which is fine because the copy
            // overwrites the whole image.
            Transition(cmdbuf, entry.image, {}, vk::AccessFlagBits::eTransferWrite, vk::ImageLayout::eUndefined,
                       vk::ImageLayout::eTransferDstOptimal, vk::PipelineStageFlagBits::eTopOfPipe,
                       vk::PipelineStageFlagBits::eTransfer);
            // A row length and image height of 0 mean tightly packed rows, so the file holds width
            // * height * 4 bytes: a 4x2 texture takes 32.
            const vk::BufferImageCopy copy{
                0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {entry.extent.width, entry.extent.height, 1}};
            cmdbuf.copyBufferToImage(entry.staging->buffer, entry.image, vk::ImageLayout::eTransferDstOptimal, copy);
            // Makes the copy finish before the fragment shader samples, and brings the image into
            // the layout written in its descriptor.
            Transition(cmdbuf, entry.image, vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eShaderRead,
                       vk::ImageLayout::eTransferDstOptimal, vk::ImageLayout::eShaderReadOnlyOptimal,
                       vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eFragmentShader);
        }
    }
    // Numbers storage buffers on their own and not by binding: with "storage=a sampler storage=b"
    // the buffers at bindings 0 and 2 print as buf0 and buf1.
    void Print() const {
        std::size_t n = 0;
        for (const Entry& entry : entries) {
            if (entry.buffer) {
                PrintBuffer(instance, n++, *entry.buffer);
            }
        }
    }

    vk::DescriptorSetLayout set_layout;
    vk::DescriptorSet set;

private:
    // Takes one of three shapes: a storage buffer with only `buffer`, a sampler with only
    // `sampler`, or a texture with `staging`, the image, its extent and its view. The other
    // methods tell them apart by which handle is set.
    struct Entry {
        std::unique_ptr<HostBuffer> buffer;
        // Source of the texel copy. It stays alive with the entry because the copy runs only after
        // the submission, long after Upload has returned.
        std::unique_ptr<HostBuffer> staging;
        vk::Image image;
        VmaAllocation image_memory = nullptr;
        vk::Extent2D extent;
        vk::ImageView view;
        vk::Sampler sampler;
    };

    std::unique_ptr<HostBuffer> Filled(const std::string& path, VkBufferUsageFlags extra_usage) const {
        const std::vector<u32> words = ReadWords(path);
        auto buffer = std::make_unique<HostBuffer>(instance, words.size() * 4, extra_usage);
        std::memcpy(buffer->mapped, words.data(), words.size() * 4);
        vmaFlushAllocation(instance.GetAllocator(), buffer->memory, 0, VK_WHOLE_SIZE);
        return buffer;
    }

    // Creates the resource that one argument describes. Whatever is neither "storage=" nor exactly
    // "sampler" is read as a texture.
    vk::DescriptorType Add(const std::string& spec) {
        Entry& entry = entries.emplace_back();
        if (spec.rfind("storage=", 0) == 0) {
            entry.buffer = Filled(spec.substr(8), 0);
            return vk::DescriptorType::eStorageBuffer;
        }
        if (spec == "sampler") {
            // The filters and the mip mode keep their default, which is nearest.
            vk::SamplerCreateInfo info{};
            info.addressModeU = vk::SamplerAddressMode::eClampToEdge;
            info.addressModeV = vk::SamplerAddressMode::eClampToEdge;
            info.addressModeW = vk::SamplerAddressMode::eClampToEdge;
            entry.sampler = Vulkan::Check(device.createSampler(info));
            return vk::DescriptorType::eSampler;
        }
        // texture=<w>x<h>=<file>
        const std::size_t cross = spec.find('x', 8);
        const std::size_t file = spec.find('=', 8);
        entry.extent = vk::Extent2D{static_cast<u32>(std::stoul(spec.substr(8, cross - 8))),
                                    static_cast<u32>(std::stoul(spec.substr(cross + 1, file - cross - 1)))};
        entry.staging = Filled(spec.substr(file + 1), VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
        const vk::Format format = vk::Format::eR8G8B8A8Unorm;
        entry.image = CreateImage(instance, format, entry.extent.width, entry.extent.height,
                                  VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, entry.image_memory);
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        entry.view = Vulkan::Check(device.createImageView({{}, entry.image, vk::ImageViewType::e2D, format, {}, range}));
        return vk::DescriptorType::eSampledImage;
    }

    const Vulkan::Instance& instance;
    vk::Device device;
    std::vector<Entry> entries;
    vk::DescriptorPool pool;
};

// Draws into an RGBA32F colour target and reads it back into a host buffer.
int Fragment(const Vulkan::Instance& instance, const Draw& draw) {
    if (draw.width == 0) {
        return 2;
    }
    const vk::Device device = instance.GetDevice();
    const u32 width = draw.width;
    const u32 height = draw.height;
    const vk::Format format = vk::Format::eR32G32B32A32Sfloat;

    VmaAllocation image_memory = nullptr;
    const vk::Image image = CreateImage(instance, format, width, height,
                                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                                        image_memory);
    const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
    const vk::ImageView view =
        Vulkan::Check(device.createImageView({{}, image, vk::ImageViewType::e2D, format, {}, range}));
    // Four 32-bit floats make 16 bytes per pixel, so an 8x4 target needs 512 bytes. The product is
    // formed in size_t to keep it from wrapping in 32 bits.
    HostBuffer readback(instance, std::size_t{width} * height * 16);

    const BoundResources resources(instance, draw.bound);
    // The stages and size here must agree with the pushConstants call further down.
    const vk::PushConstantRange push_range{vk::ShaderStageFlagBits::eAllGraphics, 0, 128};
    vk::PipelineLayoutCreateInfo layout_info{};
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &resources.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    const vk::PipelineLayout layout = Vulkan::Check(device.createPipelineLayout(layout_info));
    // These buffers are reached only through addresses placed in the shader code, and no
    // descriptor refers to them, so the vector has to live until the device is idle.
    std::vector<std::unique_ptr<HostBuffer>> addressed;
    std::vector<u32> vertex_words = ReadWords(draw.vertex);
    for (const auto& [marker, path] : draw.addressed) {
        const std::vector<u32> words = ReadWords(path);
        auto& buffer = addressed.emplace_back(
            std::make_unique<HostBuffer>(instance, words.size() * 4, VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT));
        std::memcpy(buffer->mapped, words.data(), words.size() * 4);
        vmaFlushAllocation(instance.GetAllocator(), buffer->memory, 0, VK_WHOLE_SIZE);
        // The address is known only once the buffer exists, and the module takes its code at
        // creation, so the patching falls between the two. Only the vertex module is patched.
        PatchAddress(vertex_words, marker, device.getBufferAddress(vk::BufferDeviceAddressInfo{buffer->buffer}));
    }
    const vk::ShaderModule vertex = MakeModule(device, vertex_words);
    const vk::ShaderModule fragment = MakeModule(device, ReadWords(draw.fragment));
    const bool tessellated = draw.control_points != 0;
    const vk::ShaderModule control = tessellated ? MakeModule(device, ReadWords(draw.control)) : vk::ShaderModule{};
    const vk::ShaderModule evaluation =
        tessellated ? MakeModule(device, ReadWords(draw.evaluation)) : vk::ShaderModule{};
    std::vector<vk::PipelineShaderStageCreateInfo> stages{
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eVertex, vertex, "main"},
        vk::PipelineShaderStageCreateInfo{{}, vk::ShaderStageFlagBits::eFragment, fragment, "main"},
    };
    if (tessellated) {
        stages.push_back({{}, vk::ShaderStageFlagBits::eTessellationControl, control, "main"});
        stages.push_back({{}, vk::ShaderStageFlagBits::eTessellationEvaluation, evaluation, "main"});
    }
    const vk::PipelineTessellationStateCreateInfo tessellation{{}, draw.control_points};
    std::vector<std::unique_ptr<HostBuffer>> vertex_buffers;
    std::vector<vk::VertexInputAttributeDescription> vertex_attributes;
    std::vector<vk::VertexInputBindingDescription> vertex_bindings;
    std::vector<vk::VertexInputBindingDivisorDescription> vertex_divisors;
    // The attributes, bindings and buffers are filled in the same order, so index i means the same
    // input in each of them.
    for (const Draw::VertexInput& input : draw.vertex_inputs) {
        const std::vector<u32> words = ReadWords(input.path);
        auto& buffer = vertex_buffers.emplace_back(
            std::make_unique<HostBuffer>(instance, words.size() * 4, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT));
        std::memcpy(buffer->mapped, words.data(), words.size() * 4);
        vmaFlushAllocation(instance.GetAllocator(), buffer->memory, 0, VK_WHOLE_SIZE);
        // The first two values are location and binding, which are equal by design; the attribute
        // starts at offset 0 of each element.
        vertex_attributes.push_back({input.binding, input.binding, input.format, 0});
        vertex_bindings.push_back({input.binding, input.stride,
                                   input.divisor != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex});
        if (input.divisor != 0) {
            vertex_divisors.push_back({input.binding, input.divisor});
        }
    }
    const vk::PipelineVertexInputDivisorStateCreateInfo divisor_state{static_cast<u32>(vertex_divisors.size()),
                                                                      vertex_divisors.data()};
    vk::PipelineVertexInputStateCreateInfo vertex_input{};
    // Vulkan does not allow a divisor structure with a count of 0, so it is chained only if some
    // input advances per instance.
    vertex_input.pNext = vertex_divisors.empty() ? nullptr : &divisor_state;
    vertex_input.vertexBindingDescriptionCount = static_cast<u32>(vertex_bindings.size());
    vertex_input.pVertexBindingDescriptions = vertex_bindings.data();
    vertex_input.vertexAttributeDescriptionCount = static_cast<u32>(vertex_attributes.size());
    vertex_input.pVertexAttributeDescriptions = vertex_attributes.data();
    // Tessellation stages accept nothing but patches as input, and patches are allowed only with
    // those stages.
    const vk::PipelineInputAssemblyStateCreateInfo assembly{
        {}, tessellated ? vk::PrimitiveTopology::ePatchList : vk::PrimitiveTopology::eTriangleList};
    const vk::Viewport viewport{0, 0, static_cast<float>(width), static_cast<float>(height), 0, 1};
    const vk::Rect2D scissor{{0, 0}, {width, height}};
    const vk::PipelineViewportStateCreateInfo viewport_state{{}, 1, &viewport, 1, &scissor};
    // The defaults left in place fill polygons and cull nothing, so the winding of the triangle
    // does not matter.
    vk::PipelineRasterizationStateCreateInfo raster{};
    raster.lineWidth = 1.0f;
    const vk::PipelineMultisampleStateCreateInfo multisample{};
    vk::PipelineColorBlendAttachmentState blend_attachment{};
    // The default mask is empty and would write no channel. Blending stays off, so the target
    // receives the shader's output unchanged.
    blend_attachment.colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                                      vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA;
    vk::PipelineColorBlendStateCreateInfo blend{};
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    // The pipeline has no render pass object; this chained structure names the target format in
    // its place, and it must match the view given to beginRendering.
    vk::PipelineRenderingCreateInfo rendering{};
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &format;
    vk::GraphicsPipelineCreateInfo pipeline_info{};
    pipeline_info.pNext = &rendering;
    pipeline_info.stageCount = static_cast<u32>(stages.size());
    pipeline_info.pStages = stages.data();
    pipeline_info.pVertexInputState = &vertex_input;
    pipeline_info.pInputAssemblyState = &assembly;
    pipeline_info.pTessellationState = tessellated ? &tessellation : nullptr;
    pipeline_info.pViewportState = &viewport_state;
    pipeline_info.pRasterizationState = &raster;
    pipeline_info.pMultisampleState = &multisample;
    pipeline_info.pColorBlendState = &blend;
    pipeline_info.layout = layout;
    const vk::Pipeline pipeline = Vulkan::Check(device.createGraphicsPipeline({}, pipeline_info));

    vk::CommandPoolCreateInfo cmd_pool_info{};
    cmd_pool_info.queueFamilyIndex = instance.GetQueueFamilyIndex();
    const vk::CommandPool cmd_pool = Vulkan::Check(device.createCommandPool(cmd_pool_info));
    const vk::CommandBuffer cmdbuf =
        Vulkan::Check(device.allocateCommandBuffers({cmd_pool, vk::CommandBufferLevel::ePrimary, 1})).front();
    Vulkan::Check(cmdbuf.begin(vk::CommandBufferBeginInfo{vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    resources.Upload(cmdbuf);
    Transition(cmdbuf, image, {}, vk::AccessFlagBits::eColorAttachmentWrite, vk::ImageLayout::eUndefined,
               vk::ImageLayout::eColorAttachmentOptimal, vk::PipelineStageFlagBits::eTopOfPipe,
               vk::PipelineStageFlagBits::eColorAttachmentOutput);
    vk::RenderingAttachmentInfo attachment{};
    attachment.imageView = view;
    attachment.imageLayout = vk::ImageLayout::eColorAttachmentOptimal;
    // The clear value is left at zero, so a pixel that no primitive covers prints four zero words.
    attachment.loadOp = vk::AttachmentLoadOp::eClear;
    attachment.storeOp = vk::AttachmentStoreOp::eStore;
    vk::RenderingInfo rendering_info{};
    rendering_info.renderArea = scissor;
    rendering_info.layerCount = 1;
    rendering_info.colorAttachmentCount = 1;
    rendering_info.pColorAttachments = &attachment;
    cmdbuf.beginRendering(rendering_info);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    // A null set means that no descriptors were asked for, and then there is nothing to bind.
    if (resources.set) {
        cmdbuf.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 0, resources.set, {});
    }
    std::array<u32, 32> push{};
    if (!draw.push.empty()) {
        const std::vector<u32> given = ReadWords(draw.push);
        std::copy_n(given.begin(), std::min<std::size_t>(given.size(), push.size()), push.begin());
    }
    // Pushed for every draw, with zeros where no file gave a value, so the shaders never read
    // undefined push constants.
    cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eAllGraphics, 0, 128, push.data());
    for (std::size_t i = 0; i < vertex_buffers.size(); ++i) {
        cmdbuf.bindVertexBuffers(vertex_bindings[i].binding, vertex_buffers[i]->buffer, vk::DeviceSize{0});
    }
    cmdbuf.draw(draw.vertices, draw.instances, 0, 0);
    cmdbuf.endRendering();
    // The copy must wait for the colour writes and needs the image in a transfer source layout.
    Transition(cmdbuf, image, vk::AccessFlagBits::eColorAttachmentWrite, vk::AccessFlagBits::eTransferRead,
               vk::ImageLayout::eColorAttachmentOptimal, vk::ImageLayout::eTransferSrcOptimal,
               vk::PipelineStageFlagBits::eColorAttachmentOutput, vk::PipelineStageFlagBits::eTransfer);
    const vk::BufferImageCopy copy{0, 0, 0, {vk::ImageAspectFlagBits::eColor, 0, 0, 1}, {0, 0, 0}, {width, height, 1}};
    cmdbuf.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, readback.buffer, copy);
    // Two kinds of writes are read by the host afterwards: the copy into the readback buffer, and
    // what shaders stored into the storage and device-address buffers. The stage mask below names
    // the sources of both.
    const vk::MemoryBarrier to_host{vk::AccessFlagBits::eTransferWrite | vk::AccessFlagBits::eShaderWrite,
                                    vk::AccessFlagBits::eHostRead};
    cmdbuf.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer | vk::PipelineStageFlagBits::eAllGraphics,
                           vk::PipelineStageFlagBits::eHost, {}, to_host, {}, {});
    Vulkan::Check(cmdbuf.end());
    vk::SubmitInfo submit{};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmdbuf;
    Vulkan::Check(instance.GetGraphicsQueue().submit(submit));
    Vulkan::Check(device.waitIdle());

    vmaInvalidateAllocation(instance.GetAllocator(), readback.memory, 0, VK_WHOLE_SIZE);
    const u32* texels = static_cast<const u32*>(readback.mapped);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // The copy packed the rows without gaps, so with width 8 the pixel x = 3, y = 2 starts
            // at word (2 * 8 + 3) * 4 = 76.
            const u32* t = texels + (std::size_t{y} * width + x) * 4;
            // Prints the raw bits of each float, so tests can compare exactly: 1.0 appears as
            // 3f800000.
            std::printf("px %u %u %08x %08x %08x %08x\n", x, y, t[0], t[1], t[2], t[3]);
        }
    }
    // ParseDraw fills either the address buffers or the bound resources, never both, so the two
    // lists cannot print the same buf number twice.
    for (std::size_t i = 0; i < addressed.size(); ++i) {
        PrintBuffer(instance, i, *addressed[i]);
    }
    resources.Print();
    // The device is idle by now, so the order matters little to it. The readback buffer, the
    // resources and the vertex and address buffers are released by their destructors on return,
    // while the instance still exists.
    device.destroyCommandPool(cmd_pool);
    device.destroyPipeline(pipeline);
    device.destroyShaderModule(fragment);
    device.destroyShaderModule(vertex);
    if (tessellated) {
        device.destroyShaderModule(control);
        device.destroyShaderModule(evaluation);
    }
    device.destroyPipelineLayout(layout);
    device.destroyImageView(view);
    vmaDestroyImage(instance.GetAllocator(), image, image_memory);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    // Stays 2 for an unknown or missing command, the same value that the commands return for
    // missing arguments.
    int status = 2;
    {
        // The inner block ends the instance's life before the flush and the return, after Compute
        // or Fragment has released all that was made from it.
        Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
        if (command == "subgroup") {
            std::printf("subgroup %u\n", instance.GetVk11Properties().subgroupSize);
            status = 0;
        } else if (command == "compute") {
            status = Compute(instance, argc, argv);
        } else if (command == "fragment" || command == "tess" || command == "address" ||
                   command == "bound") {
            status = Fragment(instance, ParseDraw(argc, argv));
        }
    }
    std::fflush(stdout);
    return status;
}
