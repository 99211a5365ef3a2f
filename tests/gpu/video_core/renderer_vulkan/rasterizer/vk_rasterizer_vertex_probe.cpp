// The rasterizer's vertex and index bindings on the device, one fresh process
// per scenario: hand-made vertex inputs over a fixed guest window whose last
// page is unmapped, a buffer cache whose one buffer backs exactly the mapped
// part, and the recorded binding commands caught on their way to the driver.
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator_settings.h"
#include "fake_runtime.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_caches.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/transfer/buffer.h"
#include "video_core/renderer_vulkan/transfer/vk_runtime.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "vk_probe_facts.h"

namespace {

using probe::Fact;

// Text counterpart of the imported Fact, printing one "name value" line in the form the scenarios
// expect.
void Fact(const char* name, const char* text) { std::printf("%s %s\n", name, text); }

// The low 32 bits are zero, so the low word of a guest address is also its offset in the window.
constexpr u64 kBase = u64{0x4C} << 32;
constexpr u64 kWindow = 64 * 1024;
// 61440 bytes, leaving one 4096-byte page at the end as the unmapped part.
constexpr u64 kMapped = kWindow - 4096;

struct Obtain {
    u64 address;
    u32 size;
};

// Answers every buffer request from one device buffer laid over the mapped part, and logs what was
// asked. Offsets seen in bind commands are therefore guest offsets from kBase, which lets the
// scenarios compare them with plain numbers.
class WindowBuffers final : public Vulkan::RasterizerBufferCache {
public:
    explicit WindowBuffers(const Vulkan::Instance& instance)
        : inner(Vulkan::MakeInertBufferCache(instance)),
          window(instance, kBase, kMapped, VideoCore::MemoryType::DeviceLocal, "window") {}
    const VideoCore::Buffer& GdsBuffer() override { return inner->GdsBuffer(); }
    Slice ObtainBuffer(u64 address, u32 size, bool, bool) override {
        // The log is never cleared, so later scenarios steps read the newest entry with back().
        obtains.push_back({address, size});
        // No range check is made: an address below kBase would wrap to a huge offset. The slice
        // points at a member, so this cache has to outlive the commands that use it.
        return {&window, address - kBase};
    }
    // Serves only GdsBuffer, which the window has no part in.
    std::unique_ptr<Vulkan::RasterizerBufferCache> inner;
    VideoCore::Buffer window;
    std::vector<Obtain> obtains;
};

// Counters add up over the whole process, while the lists and the index fields hold just the
// latest call.
struct Caught {
    u32 set_vertex_input = 0;
    // 99 marks that no call was caught, which 0 couldn't do because an empty vertex input passes 0
    // descriptions.
    u32 last_descriptions = 99;
    u32 last_attributes = 99;
    u32 bind = 0;
    u32 bind2 = 0;
    std::vector<VkDeviceSize> offsets;
    std::vector<VkDeviceSize> sizes;
    std::vector<VkDeviceSize> strides;
    std::vector<bool> null_handles;
    u32 index_binds = 0;
    VkDeviceSize index_offset = 0;
    VkIndexType index_type = VK_INDEX_TYPE_MAX_ENUM;
};
// The catchers are plain function pointers without a user argument, so what they record has to
// live at namespace scope.
Caught caught;
PFN_vkCmdSetVertexInputEXT forward_set = nullptr;
PFN_vkCmdBindVertexBuffers forward_bind = nullptr;
PFN_vkCmdBindVertexBuffers2 forward_bind2 = nullptr;
PFN_vkCmdBindIndexBuffer forward_index = nullptr;

// Copies the arrays because the caller's pointers are only good during the command call. Absent
// sizes or strides become empty lists, which print as "-". The first binding number isn't kept, so
// entry 0 is the first binding of that call.
void Keep(u32 count, const VkBuffer* buffers, const VkDeviceSize* offsets, const VkDeviceSize* sizes,
          const VkDeviceSize* strides) {
    caught.offsets.assign(offsets, offsets + count);
    caught.null_handles.clear();
    for (u32 i = 0; i < count; ++i) {
        caught.null_handles.push_back(buffers[i] == VK_NULL_HANDLE);
    }
    caught.sizes = sizes ? std::vector<VkDeviceSize>(sizes, sizes + count) : std::vector<VkDeviceSize>{};
    caught.strides = strides ? std::vector<VkDeviceSize>(strides, strides + count) : std::vector<VkDeviceSize>{};
}

// Counts the call and then passes it on unchanged, as all four catchers do, so the command is
// still really recorded.
VKAPI_ATTR void VKAPI_CALL CatchSet(VkCommandBuffer cmdbuf, uint32_t nb, const VkVertexInputBindingDescription2EXT* b,
                                    uint32_t na, const VkVertexInputAttributeDescription2EXT* a) {
    ++caught.set_vertex_input;
    caught.last_descriptions = nb;
    caught.last_attributes = na;
    forward_set(cmdbuf, nb, b, na, a);
}
VKAPI_ATTR void VKAPI_CALL CatchBind(VkCommandBuffer cmdbuf, uint32_t first, uint32_t count, const VkBuffer* buffers,
                                     const VkDeviceSize* offsets) {
    ++caught.bind;
    Keep(count, buffers, offsets, nullptr, nullptr);
    forward_bind(cmdbuf, first, count, buffers, offsets);
}
VKAPI_ATTR void VKAPI_CALL CatchBind2(VkCommandBuffer cmdbuf, uint32_t first, uint32_t count, const VkBuffer* buffers,
                                      const VkDeviceSize* offsets, const VkDeviceSize* sizes,
                                      const VkDeviceSize* strides) {
    ++caught.bind2;
    Keep(count, buffers, offsets, sizes, strides);
    forward_bind2(cmdbuf, first, count, buffers, offsets, sizes, strides);
}
VKAPI_ATTR void VKAPI_CALL CatchIndex(VkCommandBuffer cmdbuf, VkBuffer buffer, VkDeviceSize offset, VkIndexType type) {
    ++caught.index_binds;
    caught.index_offset = offset;
    caught.index_type = type;
    forward_index(cmdbuf, buffer, offset, type);
}

// Call once per process, after the instance exists and before anything is recorded. A second call
// would save the catchers as the forward targets, and each would then call itself without end.
void Hook() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    forward_set = d.vkCmdSetVertexInputEXT;
    forward_bind = d.vkCmdBindVertexBuffers;
    forward_bind2 = d.vkCmdBindVertexBuffers2;
    forward_index = d.vkCmdBindIndexBuffer;
    // The entry is null when the extension function wasn't loaded. Leaving it null avoids a
    // catcher that would forward through a null pointer.
    if (forward_set) {
        d.vkCmdSetVertexInputEXT = CatchSet;
    }
    d.vkCmdBindVertexBuffers = CatchBind;
    d.vkCmdBindVertexBuffers2 = CatchBind2;
    d.vkCmdBindIndexBuffer = CatchIndex;
}

// With a stride the range is stride times records, 16 * 4 = 64 bytes; with stride 0 the records
// count as bytes.
AmdGpu::Buffer Sharp(u64 base, u32 stride, u32 records) {
    AmdGpu::Buffer b{};
    b.base_address = base;
    b.stride = stride;
    b.num_records = records;
    return b;
}

// Appends one entry to each of the three lists, which must stay the same length and order since
// the entry's index links them.
void AddInput(Vulkan::VertexInputRecord& in, const AmdGpu::Buffer& sharp) {
    // Read before the push, so the first input gets 0. The same number serves as attribute
    // location and as binding.
    const u32 location = static_cast<u32>(in.attributes.size());
    in.attributes.push_back(vk::VertexInputAttributeDescription2EXT{location, location, vk::Format::eR32Sfloat, 0});
    in.bindings.push_back(
        vk::VertexInputBindingDescription2EXT{location, static_cast<u32>(sharp.stride), vk::VertexInputRate::eVertex, 1});
    in.guest_buffers.push_back(sharp);
}

// An empty list gives "-" so that the printed fact still has a value to compare.
std::string Join(const std::vector<VkDeviceSize>& values) {
    std::string text;
    for (VkDeviceSize v : values) {
        text += (text.empty() ? "" : ",") + std::to_string(v);
    }
    return text.empty() ? "-" : text;
}

// Sets up the guest window and a rasterizer on top of it. Members are destroyed in reverse order,
// so the rasterizer goes first, while the scheduler, runtime and liverpool it was given are still
// alive.
struct Device {
    explicit Device(const Vulkan::Instance& instance_)
        : instance(instance_), scheduler(instance, true), runtime(instance, scheduler) {
        // The address is fixed because the scenarios compute with kBase. MAP_FIXED_NOREPLACE
        // refuses to overwrite an existing mapping, where plain MAP_FIXED would silently replace
        // it.
        void* p = mmap(reinterpret_cast<void*>(kBase), kWindow, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // Covers both a failed mmap and a kernel that treats an unknown flag's address as a hint
        // and maps elsewhere.
        if (p != reinterpret_cast<void*>(kBase)) {
            std::fprintf(stderr, "guest window not mapped\n");
            std::abort();
        }
        // Any CPU access to the last page now faults, so a read past the cut ends the probe.
        mprotect(reinterpret_cast<void*>(kBase + kMapped), kWindow - kMapped, PROT_NONE);
        // The region ends where the buffer does. The two have to agree, or ranges would be cut at
        // a point the buffer doesn't reach or stops short of.
        FakeRuntime::regions.push_back({kBase, kBase + kMapped, true});
        Vulkan::RasterizerParts parts;
        auto buffers_ = std::make_unique<WindowBuffers>(instance);
        // Taken before ownership moves into the parts. The pointer doesn't own the cache and is
        // only for reading the log.
        buffers = buffers_.get();
        parts.buffer_cache = std::move(buffers_);
        r = std::make_unique<Vulkan::Rasterizer>(instance, scheduler, runtime, &liverpool,
                                                std::move(Vulkan::WithInertCaches(parts, instance)));
    }
    const Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    AmdGpu::Liverpool liverpool;
    WindowBuffers* buffers = nullptr;
    std::unique_ptr<Vulkan::Rasterizer> r;
};

// Prints the latest bind call as four facts under one prefix. In the nulls text each binding is
// one digit, 1 for a null handle.
void PrintBinds(const char* prefix) {
    const std::string p = prefix;
    Fact((p + "_offsets").c_str(), Join(caught.offsets).c_str());
    Fact((p + "_sizes").c_str(), Join(caught.sizes).c_str());
    Fact((p + "_strides").c_str(), Join(caught.strides).c_str());
    std::string nulls;
    for (bool n : caught.null_handles) {
        nulls += n ? '1' : '0';
    }
    Fact((p + "_nulls").c_str(), nulls.empty() ? "-" : nulls.c_str());
}

// The merging and cut cases, emitted with the device's dynamic vertex input
// or with it forced off.
int Vertex(const Vulkan::Instance& instance, bool dynamic) {
    Hook();
    Device d(instance);
    // The request alone isn't enough: without device support the static form is used and the fact
    // below prints 0.
    d.r->dynamic_vertex_input = dynamic && instance.IsVertexInputDynamicStateSupported();
    Fact("dynamic", d.r->dynamic_vertex_input);

    // Empty lists: with dynamic input the vertex input is still set.
    d.r->vertex_inputs = {};
    // Resolving comes before emitting, since it obtains the ranges that the emitted commands bind.
    d.r->ResolveVertexInputs();
    d.r->EmitVertexBuffers();
    d.scheduler.Finish();
    // Printed before the second round because the counter keeps running: 1 here becomes 2 at the
    // end with dynamic input.
    Fact("empty_set", caught.set_vertex_input);
    // The sum covers either bind command, so one fact proves that empty lists bind nothing.
    Fact("empty_binds", caught.bind + caught.bind2);

    // Offset 4096 in the window. The inputs that follow are listed in binding order, which is also
    // the order of the printed offsets.
    const u64 A = kBase + 0x1000;
    Vulkan::VertexInputRecord in;
    AddInput(in, Sharp(A, 16, 4));                   // [A, A+64)
    AddInput(in, Sharp(A + 32, 16, 4));              // [A+32, A+96)
    AddInput(in, Sharp(A + 0x2000, 16, 4));          // [A+0x2000, +64)
    AddInput(in, Sharp(A + 0x2000 + 64, 16, 4));     // touches the one above
    AddInput(in, Sharp(A + 0x4000, 0, 40));          // stride 0: 40 bytes
    AddInput(in, Sharp(0, 16, 4));                   // empty: null
    // Starts at 61408 and wants 64 bytes, but the mapping ends at 61440, so 32 remain.
    AddInput(in, Sharp(kBase + kMapped - 32, 16, 4)); // runs 32 bytes past the mapping
    AddInput(in, Sharp(kBase + kMapped, 16, 4));      // wholly outside: null
    d.r->vertex_inputs = in;
    d.r->ResolveVertexInputs();
    // Built between the two calls, so the list shows what ResolveVertexInputs alone asked for.
    // Addresses are printed relative to kBase.
    std::string obtains;
    for (const Obtain& o : d.buffers->obtains) {
        obtains += (obtains.empty() ? "" : ",") + std::to_string(o.address - kBase) + "+" + std::to_string(o.size);
    }
    Fact("obtains", obtains.c_str());
    d.r->EmitVertexBuffers();
    d.scheduler.Finish();
    Fact("set_vertex_input", caught.set_vertex_input);
    Fact("last_descriptions", caught.last_descriptions);
    Fact("bind", caught.bind);
    Fact("bind2", caught.bind2);
    PrintBinds("vb");
    return 0;
}

// Drives BindIndexBuffer through the registers it reads, with three binds in one process. Each
// result is printed before the next bind overwrites it.
int Index(const Vulkan::Instance& instance) {
    Hook();
    Device d(instance);
    auto& regs = d.liverpool.regs.reg_array;
    const u64 indices = kBase + 0x3000;
    // The address is split over two registers: 0x3000 goes here and 0x4C into the next.
    regs[0xA1FA] = static_cast<u32>(indices);
    regs[0xA1F9] = static_cast<u32>(indices >> 32);
    regs[0xC24C] = 6;
    // The argument shifts the start by ten indices, 20 bytes at 16 bits each, and the six set
    // above make the size 12.
    d.r->BindIndexBuffer(10);
    d.scheduler.Finish();
    // Taking off the window offset of the index data leaves just the shift, 20.
    Fact("index_offset", caught.index_offset - 0x3000);
    Fact("index_type", static_cast<u32>(caught.index_type));
    Fact("index_size", d.buffers->obtains.back().size);
    // Set between two binds, so the type changes from 16-bit (0) to 32-bit (1) with the address
    // left alone.
    regs[0xA29F] = 3;
    d.r->BindIndexBuffer(0);
    d.scheduler.Finish();
    Fact("index_type_3", static_cast<u32>(caught.index_type));
    // 4 KiB of 32-bit indices from 256 bytes before the mapping's end.
    const u64 edge = kBase + kMapped - 256;
    // Only the low word changes; the high word written earlier still holds, as both addresses
    // share it.
    regs[0xA1FA] = static_cast<u32>(edge);
    regs[0xC24C] = 1024;
    d.r->BindIndexBuffer(0);
    d.scheduler.Finish();
    // 1024 indices of 4 bytes ask for 4096, and 256 bytes are left before the end of the mapping.
    Fact("edge_size", d.buffers->obtains.back().size);
    Fact("index_binds", caught.index_binds);
    return 0;
}

// The object-motion step through the rasterizer, so KW_OBJECT_MOTION_ALL is
// read from this process's environment.
int Motion(const Vulkan::Instance& instance) {
    // No Hook here, because this scenario prints no recorded commands.
    Device d(instance);
    Shader::Info vs;
    vs.pgm_hash = 0x99;
    d.liverpool.regs.reg_array[0xC24C] = 3;
    // Hash, count and key stay the same for both steps, so the second repeats the first exactly
    // and the printed differences come from the step's own state.
    d.r->motion_key = 0x1234;
    const u32 first = d.r->ObjectMotionStep(vs, false, 0, 0, 0);
    const u32 second = d.r->ObjectMotionStep(vs, false, 0, 0, 0);
    // Object motion is off here (no frame hooks): no slot either way.
    Fact("first_param", first);
    Fact("second_param", second);
    Fact("still", d.r->GetObjectMotion().history.still);
    Fact("gated", d.r->GetObjectMotion().history.gate_current.size);
    return 0;
}

} // namespace

// Runs the one scenario named by the first argument. A missing or unknown name runs nothing and
// returns 2, which tells it apart from a finished scenario's 0.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    int status = 2;
    if (command == "vertex-dynamic") {
        status = Vertex(instance, true);
    } else if (command == "vertex-static") {
        status = Vertex(instance, false);
    } else if (command == "index") {
        status = Index(instance);
    } else if (command == "motion") {
        status = Motion(instance);
    }
    // Piped output is held in a buffer, and the instance is torn down after the return. Flushing
    // first keeps the facts even if that teardown crashes.
    std::fflush(stdout);
    return status;
}
