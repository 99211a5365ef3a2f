// The FSR 4 context's resources and GPU jobs on the device, in a fresh
// process with the validation layer on: the creation and registration
// rules, constant staging, the job queue and its failures, and whole frames
// of the stand-in passes whose results are read back. Prints one line per
// case.
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "context_rig.h"
#include "emulator_settings.h"
#include "frame_image.h"
#include "standin_pattern.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace {

constexpr uint32_t kNone = FFX_FSR4_NO_RESOURCE;
constexpr uint32_t kSize = 16;
// Room for the marks and everything else below the band start, then 1024 words of band data.
// Frame() reads past word 256 of that area to see what lies beyond the pre pass's part.
constexpr uint32_t kScratchWords = KW_FSR4_BAND_START + 2 * 512;
// A nonzero fill for the scratch buffer. It lets Frame() tell a word that a pass set to zero from
// one that was left as uploaded.
constexpr uint32_t kUploadWord = 0xA5A5A5A5u;

// A context over the stand-in model, destroyed with the probe's block.
struct Context {
    Rig& rig;
    FfxFsr4BackendInterface b{};
    FfxFsr4VkContext* c = nullptr;

    // Create() and Register() pass false, as they dispatch nothing; the functions that execute
    // jobs need the pipelines. A failure prints a line and ends the process with status 1, so the
    // code after construction can use the context without checking it.
    Context(Rig& r, bool pipelines) : rig{r} {
        FfxFsr4VkContextDesc desc = rig.Desc();
        uint32_t id = 0;
        if (ffxFsr4VkCreateContext(&desc, &b) != 0 ||
            (pipelines && b.CreateBackendContext(&b, FFX_FSR4_EFFECT, nullptr, &id) != 0)) {
            std::printf("context failed\n");
            std::exit(1);
        }
        // Creation fills in the interface, and the context pointer is taken from there. The cases
        // use it to read the counters, slots and records directly beside what the interface
        // reports.
        c = b.context;
    }
    ~Context() { ffxFsr4VkDestroyContext(rig.block.get()); }

    // Kind 0 is a buffer, whose byte count goes in size while width is normally left at 0. When
    // data is given, an upload stays pending until a frame's jobs are executed, so the contents
    // are not in the buffer on return.
    int32_t Buffer(uint64_t size, const void* data, uint32_t& id, uint32_t width = 0) {
        const FfxFsr4ResourceCreateDesc desc{0, 0, width, 0, data, size};
        return b.CreateResource(&b, &desc, 0, &id);
    }
    int32_t Image(uint32_t kind, uint32_t format, uint32_t width, uint32_t height, uint32_t& id) {
        const FfxFsr4ResourceCreateDesc desc{kind, format, width, height, nullptr, 0};
        return b.CreateResource(&b, &desc, 0, &id);
    }
    // Closes an open frame without recording anything.
    void Close() { c->current_slot = -1; }
};

// The id arrays are filled with all ones because 0 is a real id, that of the first resource
// created. An entry the caller forgets, or leaves empty on purpose, then does not point at that
// resource. The counts stay 0 and must be set along with the ids.
FfxFsr4GpuJob Job(uint32_t kind) {
    FfxFsr4GpuJob job{};
    job.kind = kind;
    std::memset(job.sampled_images, 0xFF, sizeof(job.sampled_images));
    std::memset(job.read_buffers, 0xFF, sizeof(job.read_buffers));
    std::memset(job.storage_images, 0xFF, sizeof(job.storage_images));
    std::memset(job.write_buffers, 0xFF, sizeof(job.write_buffers));
    return job;
}

// The color matters for an image. A buffer cleared with this job is filled with zero, and Fill()
// passes ones to show that they have no effect.
FfxFsr4GpuJob Clear(uint32_t id, float r = 0, float g = 0, float b = 0, float a = 0) {
    FfxFsr4GpuJob job = Job(FFX_FSR4_JOB_CLEAR);
    job.resource_id = id;
    job.color[0] = r;
    job.color[1] = g;
    job.color[2] = b;
    job.color[3] = a;
    return job;
}

// Offsets and size are in bytes, so callers that think in 32-bit words multiply by 4.
FfxFsr4GpuJob Copy(uint32_t source, uint32_t source_offset, uint32_t destination, uint32_t destination_offset,
                   uint32_t size) {
    FfxFsr4GpuJob job = Job(FFX_FSR4_JOB_COPY);
    job.source_id = source;
    job.source_offset = source_offset;
    job.destination_id = destination;
    job.destination_offset = destination_offset;
    job.size = size;
    return job;
}

// A model pass over four buffers, dispatched over `groups` groups of 64.
FfxFsr4GpuJob ModelPass(uint32_t pass, uint32_t in, uint32_t initializers, uint32_t out, uint32_t marks,
                        uint32_t groups = 1) {
    FfxFsr4GpuJob job = Job(FFX_FSR4_JOB_COMPUTE);
    // Id 1 is the pre pass, so the model passes start one higher: pass 1 runs pipeline 2.
    job.pipeline_id = pass + 1;
    job.read_buffer_count = 2;
    job.write_buffer_count = 2;
    job.read_buffers[0] = in;
    job.read_buffers[1] = initializers;
    job.write_buffers[0] = out;
    job.write_buffers[1] = marks;
    job.dispatch[0] = groups;
    // The unused dimensions are 1, since a dispatch with a 0 in any dimension would run no groups.
    job.dispatch[1] = job.dispatch[2] = 1;
    return job;
}

// The table is built from the same macro that Fill() uses for its expected sums, so the uploaded
// data and the check cannot drift apart.
std::vector<uint32_t> InitializerWords() {
    std::vector<uint32_t> words(KW_FSR4_INITIALIZER_WORDS);
    for (uint32_t i = 0; i < words.size(); ++i) {
        words[i] = KW_FSR4_INITIALIZER_WORD(i);
    }
    return words;
}

// The first layout, stage and access describe the caller's last use of the image before the frame;
// the final three describe the state in which the caller wants it back.
FfxFsr4VkExternalImageState External(const kwtest::OwnedImage& image, VkImageLayout layout, VkPipelineStageFlags stage,
                                     VkAccessFlags access, VkImageLayout final_layout,
                                     VkPipelineStageFlags final_stage, VkAccessFlags final_access) {
    // The values are positional, so they must follow the field order of the structure. The first
    // one is the structure's own size.
    return {sizeof(FfxFsr4VkExternalImageState),
            static_cast<VkImage>(image.image),
            static_cast<VkImageView>(image.view),
            static_cast<uint32_t>(layout),
            stage,
            access,
            static_cast<uint32_t>(final_layout),
            final_stage,
            final_access};
}

// The handle is the image view, not the image. It is what ties a registration to the state given
// earlier through ffxFsr4VkSetExternalImageState(), so both must be made from the same OwnedImage.
FfxFsr4Resource Registered(const kwtest::OwnedImage& image, uint32_t format, uint32_t state) {
    return {reinterpret_cast<uint64_t>(static_cast<VkImageView>(image.view)), 2, format, image.width, image.height,
            1, 1, state};
}

int Create(Rig& rig) {
    Context x(rig, false);
    FfxFsr4VkContext& c = *x.c;
    uint32_t id = 0;
    struct Case {
        const char* name;
        FfxFsr4ResourceCreateDesc desc;
    };
    static const uint32_t data[4] = {1, 2, 3, 4};
    // The order of the rows matters: further down, id 0 is used as a buffer, id 3 is mapped and id
    // 5 is used as an image. A new row that makes a resource belongs at the end, or those ids
    // shift.
    const Case cases[] = {
        {"buffer-width-0", {0, 0, 0, 0, nullptr, 0}},
        {"buffer-width-10", {0, 0, 10, 0, nullptr, 0}},
        {"buffer-size-6", {0, 0, 10, 0, nullptr, 6}},
        {"buffer-data", {0, 0, 0, 0, data, sizeof(data)}},
        {"data-without-size", {0, 0, 4, 0, data, 0}},
        {"image-kind-2", {2, FFX_FSR4_FORMAT_R16G16_SFLOAT, 8, 4, nullptr, 0}},
        {"image-kind-1-height-0", {1, FFX_FSR4_FORMAT_R8_UNORM, 8, 0, nullptr, 0}},
        {"image-kind-2-height-0", {2, FFX_FSR4_FORMAT_R8_UNORM, 8, 0, nullptr, 0}},
        {"image-width-0", {2, FFX_FSR4_FORMAT_R8_UNORM, 0, 4, nullptr, 0}},
        {"image-format-5", {2, 5, 8, 4, nullptr, 0}},
        {"image-format-29", {2, 29, 8, 4, nullptr, 0}},
        {"kind-3", {3, 0, 8, 4, nullptr, 0}},
    };
    for (const Case& k : cases) {
        // The counts are taken before the call so that the line shows the change. A refused
        // description that still took a table entry or an upload would appear as a 1.
        const uint32_t count = c.resource_count;
        const uint32_t uploads = c.upload_count;
        const int32_t r = x.b.CreateResource(&x.b, &k.desc, 0, &id);
        const FfxFsr4Resource d = x.b.GetResourceDescription(&x.b, id);
        // The id is printed as signed, so an id of all ones reads -1 and stands out from a real
        // one.
        std::printf("%s %d id %d added %u uploads %u desc %u %u %u %u %u\n", k.name, r, static_cast<int32_t>(id),
                    c.resource_count - count, c.upload_count - uploads, d.kind, d.width, d.height, d.depth,
                    d.mip_count);
    }
    // Every format code the table names makes an image; the record keeps a
    // height of 0 as 1.
    int formats = 0;
    for (const uint32_t code : {3u, 4u, 7u, 8u, 10u, 16u, 18u, 19u, 21u, 25u, 28u}) {
        // The && stops at a failed creation, so id is used as an index only after a success. With
        // all eleven codes accepted the line reads "formats 11".
        formats += x.Image(1, code, 4, 0, id) == 0 && c.resources[id].height == 1 && c.resources[id].view &&
                   c.resources[id].needs_initial_transition == 1;
    }
    std::printf("formats %d\n", formats);

    // For a buffer the handle is compared with the VkBuffer, for an image with its view. The third
    // query uses the resource count as its id, which is the first id past the table's end.
    const FfxFsr4Resource buffer = x.b.GetResource(&x.b, 0);
    const FfxFsr4Resource image = x.b.GetResource(&x.b, 5);
    const FfxFsr4Resource past = x.b.GetResource(&x.b, c.resource_count);
    std::printf("get buffer %d image %d past %d kind %u\n",
                buffer.handle == reinterpret_cast<uint64_t>(c.resources[0].buffer),
                image.handle == reinterpret_cast<uint64_t>(c.resources[5].view), past.handle == 0, image.kind);

    void* mapped = nullptr;
    const int32_t map = x.b.MapResource(&x.b, 3, &mapped);
    // Noted now because the call for the image below is given the same pointer variable and may
    // change it.
    const bool got_pointer = mapped != nullptr;
    const int32_t unmap = x.b.UnmapResource(&x.b, 3);
    const int32_t map_image = x.b.MapResource(&x.b, 5, &mapped);
    const int32_t unmap_image = x.b.UnmapResource(&x.b, 5);
    std::printf("map %d %d unmap %d image %d %d past %d\n", map, got_pointer, unmap, map_image, unmap_image,
                x.b.MapResource(&x.b, c.resource_count, &mapped));

    FfxFsr4EffectMemoryUsage before{}, after{};
    x.b.GetEffectGpuMemoryUsage(&x.b, 0, &before);
    // Destroying must empty the entry without shortening the table, since the resources behind it
    // are known to the model by their ids. The printed line compares the count with this value and
    // looks for kind 0 in entry 5.
    const uint32_t made = c.resource_count;
    const int32_t destroyed = x.b.DestroyResource(&x.b, 5);
    x.b.GetEffectGpuMemoryUsage(&x.b, 0, &after);
    std::printf("destroy %d empty %d count-kept %d less-memory %d past %d\n", destroyed, c.resources[5].kind == 0,
                c.resource_count == made, after.total < before.total, x.b.DestroyResource(&x.b, c.resource_count));

    // 32 uploads pending: a 33rd buffer with data is refused, one without
    // data is not.
    int32_t r = 0;
    // The test of r ends the loop when a creation fails; without it a refusal would leave the
    // count short of the limit and the loop would not end.
    while (c.upload_count < FFX_FSR4_VK_MAX_UPLOADS && r == 0) {
        r = x.Buffer(sizeof(data), data, id);
    }
    const uint32_t count = c.resource_count;
    const int32_t thirty_third = x.Buffer(sizeof(data), data, id);
    std::printf("uploads %u 33rd %d id %d added %u", c.upload_count, thirty_third, static_cast<int32_t>(id),
                c.resource_count - count);
    // Made after the first half of the line is printed, so this buffer is not part of the "added"
    // figure there.
    std::printf(" plain %d\n", x.Buffer(16, nullptr, id));

    // Fills the rest of the table with small buffers without data, since the upload list is
    // already full. If an earlier creation failed, r is nonzero and the loop is skipped.
    while (c.resource_count < FFX_FSR4_VK_MAX_RESOURCES && r == 0) {
        r = x.Buffer(4, nullptr, id);
    }
    const int32_t past_table = x.Buffer(4, nullptr, id);
    std::printf("count %u 193rd %d id %d\n", c.resource_count, past_table, static_cast<int32_t>(id));

    // The model's resources and pending uploads go, while the context stays. The memory left is
    // compared with the ring alone, which belongs to the context and is needed until that is
    // destroyed.
    const int32_t gone = x.b.DestroyBackendContext(&x.b, 0);
    x.b.GetEffectGpuMemoryUsage(&x.b, 0, &after);
    std::printf("destroy-backend %d resources %u uploads %u memory %d\n", gone, c.resource_count, c.upload_count,
                after.total == c.ring_memory_size);
    std::printf("null %d %d %d %d\n", x.b.CreateResource(nullptr, &cases[0].desc, 0, &id),
                x.b.CreateResource(&x.b, &cases[0].desc, 0, nullptr), x.b.DestroyResource(nullptr, 0),
                x.b.DestroyBackendContext(nullptr, 0));
    return 0;
}

int Register(Rig& rig) {
    Context x(rig, false);
    FfxFsr4VkContext& c = *x.c;
    const Vulkan::Instance& instance = rig.instance;
    constexpr vk::ImageUsageFlags usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    kwtest::OwnedImage known{instance, vk::Format::eR16G16B16A16Sfloat, 8, 4, usage};
    kwtest::OwnedImage unknown{instance, vk::Format::eR16G16B16A16Sfloat, 8, 4, usage};
    uint32_t internal = 0;
    // A resource of the model's own is made first, so the counts printed below come from a table
    // that is not empty.
    x.Image(2, FFX_FSR4_FORMAT_R8_UNORM, 4, 4, internal);

    ffxFsr4VkBeginFrame(&x.b, 1);
    const FfxFsr4VkExternalImageState state =
        External(known, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                 VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                 VK_ACCESS_SHADER_READ_BIT);
    ffxFsr4VkSetExternalImageState(&x.b, &state);
    // 7 is a marker. If a refused registration left the id untouched the line would show 7, so
    // each case below sets it again before its call.
    uint32_t id = 7;
    // This image is as good as the known one, but no state was given for its view, which is the
    // only thing the case tests.
    const FfxFsr4Resource never = Registered(unknown, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, 6);
    const int32_t unknown_view = x.b.RegisterResource(&x.b, &never, 0, &id);
    std::printf("unknown-view %d id %d count %u\n", unknown_view, static_cast<int32_t>(id), c.resource_count);
    const FfxFsr4Resource null_handle{};
    id = 7;
    const int32_t null_result = x.b.RegisterResource(&x.b, &null_handle, 0, &id);
    std::printf("null-handle %d id %d count %u\n", null_result, static_cast<int32_t>(id), c.resource_count);
    id = 7;
    const int32_t null_resource = x.b.RegisterResource(&x.b, nullptr, 0, &id);
    std::printf("null-resource %d id %d\n", null_resource, static_cast<int32_t>(id));

    struct Case {
        const char* name;
        FfxFsr4Resource resource;
    };
    const FfxFsr4Resource image = Registered(known, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, 6);
    // Each variant starts as a copy of the valid image and has one field changed, so a refusal can
    // come from that field alone.
    FfxFsr4Resource bad_format = image, no_height = image, kind_5 = image;
    bad_format.format = 2;
    no_height.height = 0;
    kind_5.kind = 5;
    // The valid buffer and the valid image must stay the last two rows in this order. After the
    // loop id is taken as the image and id - 1 as the buffer.
    const Case cases[] = {
        {"bad-format", bad_format},
        {"no-height", no_height},
        {"kind-5", kind_5},
        {"buffer-width-0", {0x1234, 0, 0, 0, 1, 1, 1, 0}},
        {"buffer", {0x1234, 0, 0, 256, 1, 1, 1, 0}},
        {"image", image},
    };
    for (const Case& k : cases) {
        const int32_t r = x.b.RegisterResource(&x.b, &k.resource, 0, &id);
        std::printf("%s %d id %d\n", k.name, r, static_cast<int32_t>(id));
    }
    const FfxFsr4VkResource& record = c.resources[id];
    const FfxFsr4Resource got = x.b.GetResource(&x.b, id);
    std::printf("record external %u image %d view %d state %u layout %u final %u valid %u\n", record.external,
                record.image == static_cast<VkImage>(known.image), got.handle == image.handle, record.state,
                record.layout, record.final_layout, record.state_valid);
    const FfxFsr4Resource buffer_description = x.b.GetResourceDescription(&x.b, id - 1);
    void* mapped = nullptr;
    std::printf("registered-buffer width %u map %d\n", buffer_description.width,
                x.b.MapResource(&x.b, id - 1, &mapped));

    // Constants of the second frame land in slot 1's part of the ring.
    x.Close();
    ffxFsr4VkBeginFrame(&x.b, 2);
    // One block as large as a whole slot serves every call below; the smaller requests read only
    // its beginning.
    const std::vector<unsigned char> block(FFX_FSR4_VK_RING_SLOT_SIZE, 0x5A);
    FfxFsr4ConstantBlock first{}, second{}, third{};
    const int32_t r1 = x.b.StageConstantBufferData(&x.b, block.data(), 104, &first);
    const int32_t r2 = x.b.StageConstantBufferData(&x.b, block.data(), 1024, &second);
    // At least 104 + 1024 = 1128 bytes of the slot are in use by now, so a block of the whole slot
    // size cannot fit, although its size is allowed in itself.
    const int32_t full = x.b.StageConstantBufferData(&x.b, block.data(), FFX_FSR4_VK_RING_SLOT_SIZE, &third);
    const auto* ring = static_cast<const unsigned char*>(c.ring_mapped);
    // Offsets count from the start of the ring. Taking off one slot size makes them relative to
    // slot 1, and the second then shows how far the first block's 104 bytes were rounded up.
    std::printf("staged %d %d slot %d offsets %llu %llu sizes %u %u copied %d full %d used %u\n", r1, r2,
                c.current_slot, static_cast<unsigned long long>(first.offset - FFX_FSR4_VK_RING_SLOT_SIZE),
                static_cast<unsigned long long>(second.offset - FFX_FSR4_VK_RING_SLOT_SIZE), first.size, second.size,
                std::memcmp(ring + second.offset, block.data(), 1024) == 0, full, c.slots[1].used);
    // The two sizes just outside the allowed range, 0 and one byte more than a slot, and then null
    // data with a valid size.
    std::printf("stage-size %d %d null %d\n", x.b.StageConstantBufferData(&x.b, block.data(), 0, &third),
                x.b.StageConstantBufferData(&x.b, block.data(), FFX_FSR4_VK_RING_SLOT_SIZE + 1, &third),
                x.b.StageConstantBufferData(&x.b, nullptr, 4, &third));
    x.Close();
    std::printf("no-frame %d\n", x.b.StageConstantBufferData(&x.b, block.data(), 4, &third));
    // Retiring frame 2 also frees the slot of frame 1. Frame 3 starts with nothing used, so the
    // block that was too large above now fills its slot exactly.
    ffxFsr4VkRetireFrame(&x.b, 2);
    ffxFsr4VkBeginFrame(&x.b, 3);
    const int32_t whole = x.b.StageConstantBufferData(&x.b, block.data(), FFX_FSR4_VK_RING_SLOT_SIZE, &third);
    std::printf("fresh-slot %d slot %d offset %llu\n", whole, c.current_slot,
                static_cast<unsigned long long>(third.offset));
    x.Close();
    return 0;
}

// The caller's two images and the model's own resources of one frame of
// the pre pass and the first model pass, recorded through the context.
struct Scene {
    // The passes need sampled and storage use; the transfer bits are for the test's own upload
    // before the frame and its read back afterwards.
    static constexpr vk::ImageUsageFlags kUsage = vk::ImageUsageFlagBits::eSampled |
                                                  vk::ImageUsageFlagBits::eStorage |
                                                  vk::ImageUsageFlagBits::eTransferSrc |
                                                  vk::ImageUsageFlagBits::eTransferDst;
    Context& x;
    Vulkan::Scheduler& scheduler;
    kwtest::OwnedImage motion, output;
    uint32_t previous = kNone, scratch = kNone, initializers = kNone;
    // The layout the motion image is really in between frames. The upload leaves it in GENERAL,
    // Run() updates it, and Schedule() reports it to the context as the starting layout.
    VkImageLayout motion_layout = VK_IMAGE_LAYOUT_GENERAL;

    Scene(Context& context, Vulkan::Scheduler& s)
        : x{context}, scheduler{s},
          motion{x.rig.instance, vk::Format::eR16G16Sfloat, kSize, kSize, kUsage},
          output{x.rig.instance, vk::Format::eR16G16B16A16Sfloat, kSize, kSize, kUsage} {
        // Two 16-bit floats make 4 bytes per texel, so the 16 by 16 image takes 1024 bytes.
        const std::vector<uint8_t> zeros(kSize * kSize * 4);
        kwtest::Upload(x.rig.instance, scheduler, motion, zeros, vk::ImageLayout::eGeneral);
        const std::vector<uint32_t> words(kScratchWords, kUploadWord);
        const std::vector<uint32_t> init = InitializerWords();
        // Both buffers only have uploads pending here. Their contents reach the GPU with the first
        // executed frame.
        if (x.Image(2, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, kSize, kSize, previous) != 0 ||
            x.Buffer(words.size() * 4, words.data(), scratch) != 0 ||
            x.Buffer(init.size() * 4, init.data(), initializers) != 0) {
            std::printf("scene failed\n");
            std::exit(1);
        }
    }

    // Registers the images, stages the constants and schedules the jobs.
    int32_t Schedule(uint64_t frame, bool clear, bool model_pass) {
        ffxFsr4VkBeginFrame(&x.b, frame);
        // The motion image was last written by a transfer; the output's
        // contents are not wanted.
        const FfxFsr4VkExternalImageState states[] = {
            External(motion, motion_layout, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
                     VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                     VK_ACCESS_TRANSFER_READ_BIT),
            External(output, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_SHADER_READ_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT),
        };
        for (const FfxFsr4VkExternalImageState& s : states) {
            ffxFsr4VkSetExternalImageState(&x.b, &s);
        }
        uint32_t motion_id = kNone, output_id = kNone;
        const FfxFsr4Resource m = Registered(motion, FFX_FSR4_FORMAT_R16G16_SFLOAT, FFX_FSR4_STATE_SAMPLED);
        const FfxFsr4Resource o = Registered(output, FFX_FSR4_FORMAT_R16G16B16A16_SFLOAT, FFX_FSR4_STATE_STORAGE);
        int32_t r = x.b.RegisterResource(&x.b, &m, 0, &motion_id);
        // The pattern r ? r : call keeps the first nonzero result and skips the calls after it, so
        // what is returned names the earliest failure and no job is scheduled with ids or
        // constants that were not obtained.
        r = r ? r : x.b.RegisterResource(&x.b, &o, 0, &output_id);

        // 26 floats are 104 bytes, the size Register() also stages as its first block.
        float constants[26] = {};
        constants[0] = constants[1] = 1.0f / kSize; // inverse output size
        constants[2] = constants[3] = constants[4] = constants[5] = 1.0f;
        // The block mixes floats with integers. The render size is stored through this pointer as
        // the integer 16; written as a float it would have the bits 0x41800000.
        uint32_t* words = reinterpret_cast<uint32_t*>(constants);
        words[19] = kSize; // render size
        words[20] = kSize;
        constants[21] = constants[22] = 1.0f; // exposures
        uint32_t weights[KW_FSR4_WEIGHT_WORDS];
        for (uint32_t i = 0; i < KW_FSR4_WEIGHT_WORDS; ++i) {
            weights[i] = KW_FSR4_WEIGHT_WORD(i);
        }
        FfxFsr4GpuJob pre = Job(FFX_FSR4_JOB_COMPUTE);
        // Staging needs an open frame, as the bytes go into that frame's part of the ring. It also
        // fills in the job's block description, so it has to come before the job is scheduled.
        r = r ? r : x.b.StageConstantBufferData(&x.b, constants, sizeof(constants), &pre.constant_blocks[0]);
        r = r ? r : x.b.StageConstantBufferData(&x.b, weights, sizeof(weights), &pre.constant_blocks[1]);
        pre.pipeline_id = 1;
        pre.sampled_image_count = 2;
        pre.sampled_images[0] = previous;
        pre.sampled_images[1] = motion_id;
        // Four storage images are declared but only the last is set. The first three keep the all
        // ones that Job() put there.
        pre.storage_image_count = 4;
        pre.storage_images[3] = output_id;
        pre.write_buffer_count = 1;
        pre.write_buffers[0] = scratch;
        pre.write_buffer_identifier = FFX_FSR4_SCRATCH_BUFFER_IDENTIFIER;
        pre.constant_block_count = 2;
        pre.dispatch[0] = pre.dispatch[1] = pre.dispatch[2] = 1;
        if (clear) {
            // Scheduled ahead of the pre pass, which samples this image. The four channels differ
            // so that a mixed-up one would show in the output.
            const FfxFsr4GpuJob c = Clear(previous, 0.5f, 0.25f, 0.125f, 0.0f);
            r = r ? r : x.b.ScheduleGpuJob(&x.b, &c);
        }
        r = r ? r : x.b.ScheduleGpuJob(&x.b, &pre);
        if (model_pass) {
            // The scratch buffer is input, output and marks at once. The pass reads what the pre
            // pass wrote to it in the same frame, so it has to be scheduled after it.
            const FfxFsr4GpuJob pass = ModelPass(1, scratch, initializers, scratch, scratch);
            r = r ? r : x.b.ScheduleGpuJob(&x.b, &pass);
        }
        return r;
    }

    // Executes, unregisters and submits; the frame is retired once done.
    void Run(uint64_t frame, int32_t& executed, int32_t& unregistered) {
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        // Unregistering comes after execution and goes into the same command buffer, because
        // handing the caller's images back in their final layouts must follow the passes that use
        // them.
        executed = x.b.ExecuteGpuJobs(&x.b, cmdbuf, 0);
        unregistered = x.b.UnregisterResources(&x.b, cmdbuf, 0);
        scheduler.Finish();
        // This must match the final layout that Schedule() asks for. If the two differed, the next
        // frame would start from a layout the image is not in and the validation layer would
        // complain.
        motion_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
        // Retired only after Finish() has waited for the GPU, since retiring lets a later frame
        // reuse the slot.
        ffxFsr4VkRetireFrame(&x.b, frame);
    }

    // Call this after Run(), when the GPU is done with the buffer. If mapping fails the words are
    // returned as zeros.
    std::vector<uint32_t> Scratch() {
        void* mapped = nullptr;
        std::vector<uint32_t> words(kScratchWords);
        if (x.b.MapResource(&x.b, scratch, &mapped) == 0) {
            std::memcpy(words.data(), mapped, words.size() * 4);
            x.b.UnmapResource(&x.b, scratch);
        }
        return words;
    }
};

// The index counts 16-bit values, not bytes. The bytes are copied out first because the vector
// holds plain bytes, then the bits are taken as a half float and widened.
float Half(const std::vector<uint8_t>& bytes, size_t index) {
    uint16_t h = 0;
    std::memcpy(&h, bytes.data() + index * 2, 2);
    return static_cast<float>(std::bit_cast<_Float16>(h));
}

int Frame(Rig& rig, Vulkan::Scheduler& scheduler) {
    Context x(rig, true);
    Scene scene(x, scheduler);
    // The model pass is left out, so everything found in the scratch buffer afterwards comes from
    // the upload or the pre pass.
    const int32_t scheduled = scene.Schedule(1, true, false);
    int32_t executed = 0, unregistered = 0;
    scene.Run(1, executed, unregistered);
    std::printf("frame scheduled %d execute %d unregister %d resources %u jobs %u uploads %u\n", scheduled, executed,
                unregistered, x.c->resource_count, x.c->job_count, x.c->upload_count);
    const std::vector<uint32_t> s = scene.Scratch();
    // The buffer was uploaded as 0xA5A5A5A5, so a zero found here was written during the frame.
    // Word 0 is left out of the loop because it is printed as a mark of its own.
    bool zeroed = true;
    for (uint32_t n = 1; n < KW_FSR4_MARK_COUNT; ++n) {
        zeroed = zeroed && s[n] == 0;
    }
    // Words 1 and 255 of the band sample the pre pass's results near both ends. Word 256 and the
    // one right after the marks are printed to be compared with the upload pattern.
    std::printf("marks %08x zeroed %d band %u %u upload %08x %08x\n", s[0], zeroed, s[KW_FSR4_BAND_START + 1],
                s[KW_FSR4_BAND_START + 255], s[KW_FSR4_BAND_START + 256], s[KW_FSR4_MARK_COUNT]);

    // Read where the caller's images were left; the layer checks each
    // layout at submission.
    const std::vector<uint8_t> out =
        kwtest::ReadBack(rig.instance, scheduler, scene.output.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                         kSize, kSize, 8);
    // The texel at x 5, y 3 with four halves each: (3 * 16 + 5) * 4 = 212, which Half() turns into
    // byte 424.
    const size_t texel = (3 * kSize + 5) * 4;
    std::printf("output %.3f %.3f %.3f %.3f\n", Half(out, texel), Half(out, texel + 1), Half(out, texel + 2),
                Half(out, texel + 3));
    // The bytes are not used. Reading the image from TRANSFER_SRC_OPTIMAL is the test, as a wrong
    // layout makes the layer report an error.
    kwtest::ReadBack(rig.instance, scheduler, scene.motion.image, vk::ImageLayout::eTransferSrcOptimal, kSize, kSize,
                     4);
    std::printf("motion read\n");
    const int32_t destroyed = x.b.DestroyBackendContext(&x.b, 0);
    std::printf("destroy-backend %d resources %u\n", destroyed, x.c->resource_count);
    return 0;
}

// Frames of the pre pass and the first model pass, each retired once done.
int Profile(Rig& rig, Vulkan::Scheduler& scheduler, int frames) {
    Context x(rig, true);
    Scene scene(x, scheduler);
    std::printf("query-pool %d\n", x.c->query_pool != VK_NULL_HANDLE);
    int failed = 0;
    for (int frame = 1; frame <= frames; ++frame) {
        int32_t executed = 0, unregistered = 0;
        // Only the first frame clears the previous image, which then keeps its contents. The model
        // pass is included each time, so every frame has two passes to measure.
        failed += scene.Schedule(static_cast<uint64_t>(frame), frame == 1, true) != 0;
        scene.Run(static_cast<uint64_t>(frame), executed, unregistered);
        // One frame can add two to the count, once for scheduling and once for execution or
        // unregistering. The loop goes on after a failure.
        failed += executed != 0 || unregistered != 0;
    }
    std::printf("frames %d failed %d profiled %llu\n", frames, failed,
                static_cast<unsigned long long>(x.c->profiled_frames));
    return 0;
}

// A buffer filled with zero and then read by a pass.
int Fill(Rig& rig, Vulkan::Scheduler& scheduler) {
    Context x(rig, true);
    // Two bands of 64 words after the marks: the pass reads the first and writes the second, whose
    // last word is the buffer's last.
    constexpr uint32_t words = KW_FSR4_BAND_START + 2 * 64;
    // The source starts as sevens. If the fill were lost or ran before the upload, the final sums
    // would be off by 7.
    const std::vector<uint32_t> sevens(words, 7);
    const std::vector<uint32_t> init = InitializerWords();
    uint32_t source = 0, initializers = 0, destination = 0, marks = 0;
    x.Buffer(words * 4, sevens.data(), source);
    x.Buffer(init.size() * 4, init.data(), initializers);
    x.Buffer(words * 4, nullptr, destination);
    x.Buffer(64 * 4, nullptr, marks);
    ffxFsr4VkBeginFrame(&x.b, 1);
    // The ones are deliberate: a buffer is filled with zero whatever the color says.
    const FfxFsr4GpuJob fill = Clear(source, 1, 1, 1, 1);
    const FfxFsr4GpuJob pass = ModelPass(1, source, initializers, destination, marks);
    // Moves the 64 results from the second band of the destination into the first band of the
    // source, where the next run of the pass reads its input.
    const FfxFsr4GpuJob copy = Copy(destination, (KW_FSR4_BAND_START + 64) * 4, source, KW_FSR4_BAND_START * 4,
                                    64 * 4);
    // The pass again over what the copy brought back: its result is the
    // initializers added twice.
    int32_t r = x.b.ScheduleGpuJob(&x.b, &fill);
    r = r ? r : x.b.ScheduleGpuJob(&x.b, &pass);
    r = r ? r : x.b.ScheduleGpuJob(&x.b, &copy);
    r = r ? r : x.b.ScheduleGpuJob(&x.b, &pass);
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const int32_t executed = x.b.ExecuteGpuJobs(&x.b, cmdbuf, 0);
    scheduler.Finish();
    void* mapped = nullptr;
    x.b.MapResource(&x.b, destination, &mapped);
    const auto* d = static_cast<const uint32_t*>(mapped);
    int twice = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        // For a word w the source goes from 0 to w after the first pass and to w + w after the
        // second. Output word i uses initializer word i + 1, and the remainder wraps the index to
        // the table's length.
        const uint32_t w = KW_FSR4_INITIALIZER_WORD((i + 1) % KW_FSR4_INITIALIZER_WORDS);
        twice += d[KW_FSR4_BAND_START + 64 + i] == w + w;
    }
    x.b.UnmapResource(&x.b, destination);
    x.b.MapResource(&x.b, marks, &mapped);
    const uint32_t mark = static_cast<const uint32_t*>(mapped)[1];
    x.b.UnmapResource(&x.b, marks);
    std::printf("fill scheduled %d execute %d twice %d of 64 mark %08x\n", r, executed, twice, mark);
    ffxFsr4VkRetireFrame(&x.b, 1);
    return 0;
}

int Jobs(Rig& rig, Vulkan::Scheduler& scheduler) {
    Context x(rig, true);
    FfxFsr4VkContext& c = *x.c;
    // The three resources take the ids 0, 1 and 2, so the 9 used in the cases below is past the
    // end of the table.
    uint32_t a = 0, b = 0, image = 0;
    x.Buffer(64, nullptr, a);
    x.Buffer(32, nullptr, b);
    x.Image(2, FFX_FSR4_FORMAT_R8G8B8A8_UNORM, 4, 4, image);
    struct Case {
        const char* name;
        FfxFsr4GpuJob job;
    };
    // Both start as a valid pass and have one field changed: an id one past the sixteen pipelines,
    // and a zero in the last dispatch dimension.
    FfxFsr4GpuJob no_pipeline = ModelPass(1, a, a, a, a), no_size = ModelPass(1, a, a, a, a);
    no_pipeline.pipeline_id = 17;
    no_size.dispatch[2] = 0;
    FfxFsr4GpuJob unknown = Job(7);
    // The copies probe the exact ends of a 64-byte and a 32-byte buffer. 32 + 32 = 64 just fits
    // the source, 33 + 32 = 65 is one byte over, and 1 + 32 = 33 is one byte over in the
    // destination.
    const Case cases[] = {
        {"copy-to-both-ends", Copy(a, 32, b, 0, 32)},
        {"copy-source-byte-over", Copy(a, 33, b, 0, 32)},
        {"copy-destination-byte-over", Copy(a, 0, b, 1, 32)},
        {"copy-size-0", Copy(a, 0, b, 0, 0)},
        {"copy-from-image", Copy(image, 0, b, 0, 4)},
        {"copy-past-count", Copy(a, 0, 9, 0, 4)},
        {"compute-pipeline-17", no_pipeline},
        {"compute-dispatch-0", no_size},
        {"clear-past-count", Clear(9)},
        {"clear-image", Clear(image)},
        {"kind-7", unknown},
    };
    for (const Case& k : cases) {
        std::printf("%s %d\n", k.name, x.b.ScheduleGpuJob(&x.b, &k.job));
    }
    const FfxFsr4GpuJob clear = Clear(a);
    int32_t r = 0;
    // Jobs accepted in the cases above are still queued, so the loop fills up from the current
    // count and stops early if a job is refused.
    while (c.job_count < FFX_FSR4_VK_MAX_JOBS && r == 0) {
        r = x.b.ScheduleGpuJob(&x.b, &clear);
    }
    std::printf("queue %u 97th %d\n", c.job_count, x.b.ScheduleGpuJob(&x.b, &clear));
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const int32_t no_frame = x.b.ExecuteGpuJobs(&x.b, cmdbuf, 0);
    std::printf("no-frame %d jobs %u current %d\n", no_frame, c.job_count, c.current_slot);
    // Puts a job in the queue again so that the next call has something to execute.
    x.b.ScheduleGpuJob(&x.b, &clear);
    const int32_t no_cmdbuf = x.b.ExecuteGpuJobs(&x.b, VK_NULL_HANDLE, 0);
    std::printf("no-command-buffer %d jobs %u\n", no_cmdbuf, c.job_count);

    // A model pass with one read buffer passes scheduling and fails its
    // descriptors at execution.
    ffxFsr4VkBeginFrame(&x.b, 1);
    FfxFsr4GpuJob one_read = ModelPass(1, a, a, a, a);
    one_read.read_buffer_count = 1;
    const int32_t scheduled = x.b.ScheduleGpuJob(&x.b, &one_read);
    const int32_t refused = x.b.ExecuteGpuJobs(&x.b, cmdbuf, 0);
    std::printf("one-read-buffer scheduled %d execute %d jobs %u current %d\n", scheduled, refused, c.job_count,
                c.current_slot);
    FfxFsr4GpuJob general_read = Job(FFX_FSR4_JOB_COMPUTE);
    // The count asks for one read buffer while its id is still all ones from Job(). The second job
    // differs only in having no read buffer, and neither writes anything.
    general_read.pipeline_id = 15;
    general_read.read_buffer_count = 1;
    general_read.dispatch[0] = general_read.dispatch[1] = general_read.dispatch[2] = 1;
    FfxFsr4GpuJob nothing = general_read;
    nothing.read_buffer_count = 0;
    ffxFsr4VkBeginFrame(&x.b, 2);
    x.b.ScheduleGpuJob(&x.b, &general_read);
    std::printf("general-read-buffer %d\n", x.b.ExecuteGpuJobs(&x.b, cmdbuf, 0));
    ffxFsr4VkBeginFrame(&x.b, 3);
    x.b.ScheduleGpuJob(&x.b, &nothing);
    std::printf("general-nothing-written %d\n", x.b.ExecuteGpuJobs(&x.b, cmdbuf, 0));
    scheduler.Finish();
    // Frames 1 to 3 took the three slots. Retiring up to 3 frees them all, without which frame 4
    // would find none.
    ffxFsr4VkRetireFrame(&x.b, 3);

    // A frame that fails before its execution: the model's clear of its own
    // image survives the caller's unregistration, the clear of the caller's
    // image and the copy do not.
    kwtest::OwnedImage caller{rig.instance, vk::Format::eR8G8B8A8Unorm, 4, 4,
                              vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eTransferDst};
    ffxFsr4VkBeginFrame(&x.b, 4);
    const FfxFsr4VkExternalImageState state =
        External(caller, VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0, VK_IMAGE_LAYOUT_GENERAL,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
    ffxFsr4VkSetExternalImageState(&x.b, &state);
    uint32_t external = 0;
    const FfxFsr4Resource registered = Registered(caller, FFX_FSR4_FORMAT_R8G8B8A8_UNORM, FFX_FSR4_STATE_STORAGE);
    x.b.RegisterResource(&x.b, &registered, 0, &external);
    // Green for the model's image and red for the caller's, so the texel read back later shows
    // which clear was run.
    const FfxFsr4GpuJob model_clear = Clear(image, 0.0f, 1.0f, 0.0f, 1.0f);
    const FfxFsr4GpuJob caller_clear = Clear(external, 1.0f, 0.0f, 0.0f, 1.0f);
    const FfxFsr4GpuJob copy = Copy(a, 0, b, 0, 4);
    x.b.ScheduleGpuJob(&x.b, &model_clear);
    x.b.ScheduleGpuJob(&x.b, &caller_clear);
    x.b.ScheduleGpuJob(&x.b, &copy);
    const uint32_t before = c.resource_count;
    // Finish() above submitted the earlier command buffer, so the current one has to be fetched
    // again.
    vk::CommandBuffer next = scheduler.CommandBuffer();
    const int32_t unregistered = x.b.UnregisterResources(&x.b, next, 0);
    // The count before unregistering is printed beside the one after it, to show the caller's
    // image leaving the table. The first entry of the queue identifies the job that survived.
    std::printf("failed-frame unregister %d resources %u of %u jobs %u kind %u resource %u\n", unregistered,
                c.resource_count, before, c.job_count, c.jobs[0].kind, c.jobs[0].resource_id);
    // No execution took place in this frame, so it is closed by hand before it is retired and the
    // next one is opened.
    x.Close();
    ffxFsr4VkRetireFrame(&x.b, 4);
    ffxFsr4VkBeginFrame(&x.b, 5);
    next = scheduler.CommandBuffer();
    // Nothing is scheduled in frame 5; what runs is the clear carried over from frame 4.
    const int32_t executed = x.b.ExecuteGpuJobs(&x.b, next, 0);
    scheduler.Finish();
    ffxFsr4VkRetireFrame(&x.b, 5);
    const std::vector<uint8_t> texels =
        kwtest::ReadBack(rig.instance, scheduler, ffxFsr4VkGetImage(&x.b, image), vk::ImageLayout::eGeneral, 4, 4, 4);
    // Byte 20 starts texel 5, at x 1, y 1. Green with full alpha reads 0 255 0 255 in this format.
    std::printf("next-frame execute %d texel %u %u %u %u\n", executed, texels[20], texels[21], texels[22],
                texels[23]);
    std::printf("unregister-null %d %d\n", x.b.UnregisterResources(&x.b, VK_NULL_HANDLE, 0),
                x.b.UnregisterResources(nullptr, next, 0));

    // A buffer destroyed before its contents were copied takes its upload
    // with it.
    const uint32_t data[4] = {1, 2, 3, 4};
    uint32_t kept = 0, dropped = 0;
    x.Buffer(sizeof(data), data, kept);
    // No earlier buffer in this function was given data, so once this one is destroyed the single
    // upload left has to be that of the kept buffer.
    x.Buffer(sizeof(data), data, dropped);
    const int32_t destroyed = x.b.DestroyResource(&x.b, dropped);
    // Read before the frame is executed, as execution records the uploads and can change the list.
    const uint32_t pending = c.upload_count;
    ffxFsr4VkBeginFrame(&x.b, 6);
    next = scheduler.CommandBuffer();
    const int32_t after = x.b.ExecuteGpuJobs(&x.b, next, 0);
    scheduler.Finish();
    std::printf("destroyed-before-upload %d pending %u execute %d upload-of %u recorded %u\n", destroyed, pending,
                after, c.uploads[0].resource_id, c.uploads[0].recorded);
    ffxFsr4VkRetireFrame(&x.b, 6);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    // Locals are destroyed in reverse order, so the instance outlives the scheduler and the rig,
    // which both refer to it.
    Rig rig{instance};
    // 2 is what remains for an unknown or missing command, after the usage text. It differs from
    // the 1 used for a failed setup.
    int status = 2;
    if (command == "create") {
        status = Create(rig);
    } else if (command == "register") {
        status = Register(rig);
    } else if (command == "jobs") {
        status = Jobs(rig, scheduler);
    } else if (command == "frame") {
        status = Frame(rig, scheduler);
    } else if (command == "fill") {
        status = Fill(rig, scheduler);
    } else if (command == "profile") {
        // The frame count is optional and 300 without an argument. The other commands ignore a
        // second argument.
        status = Profile(rig, scheduler, argc > 2 ? std::atoi(argv[2]) : 300);
    } else {
        std::fprintf(stderr, "usage: fsr4_jobs_probe create|register|jobs|frame|fill|profile [frames]\n");
    }
    // The lines are written out before the rig, scheduler and instance are torn down, so they are
    // not lost if the teardown ends the process.
    std::fflush(stdout);
    return status;
}
