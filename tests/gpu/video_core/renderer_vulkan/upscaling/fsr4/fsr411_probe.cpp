// The FSR 4.1.1 replay on the device, in a fresh process with the validation
// layer on, over the stand-in assets whose directory is the second argument:
// the asset files it refuses, the sizes and variants it takes, the constants
// and dispatches it records, its profile, and what its frames leave.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "emulator_settings.h"
#include "frame_image.h"
#include "hostile_files.h"
#include "own_command_buffer.h"
#include "standin411_pattern.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr411_impl.h"

namespace {

namespace fs = std::filesystem;
using Impl = Fsr411::Upscaler::Impl;

// The commands the replay records, counted or kept.
struct Dispatch {
    // Counts of work groups as given to vkCmdDispatch, not pixels or invocations.
    u32 x, y, z;
};
// Kept as globals because the hooks are lambdas turned into C function pointers and cannot carry
// state of their own.
std::vector<Dispatch> dispatches;
u32 clears = 0;
// Recorder does not clear this one; a caller that wants the count of a single frame sets it to
// zero first.
u32 pipelines_made = 0;
PFN_vkCmdDispatch real_dispatch;
PFN_vkCmdClearColorImage real_clear;
PFN_vkCreateComputePipelines real_create;

// Swaps three entries of the default dispatcher for wrappers that note the call and pass it on
// unchanged. Call it once in a process: a second call would save the wrappers as the real
// functions, and they would then call themselves without end. Commands fetched through other
// pointers are not seen.
void Hook() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    real_dispatch = d.vkCmdDispatch;
    real_clear = d.vkCmdClearColorImage;
    real_create = d.vkCreateComputePipelines;
    d.vkCmdDispatch = [](VkCommandBuffer c, u32 x, u32 y, u32 z) {
        dispatches.push_back({x, y, z});
        real_dispatch(c, x, y, z);
    };
    d.vkCmdClearColorImage = [](VkCommandBuffer c, VkImage i, VkImageLayout l, const VkClearColorValue* v, u32 n,
                                const VkImageSubresourceRange* r) {
        ++clears;
        real_clear(c, i, l, v, n, r);
    };
    d.vkCreateComputePipelines = [](VkDevice dev, VkPipelineCache cache, u32 n, const VkComputePipelineCreateInfo* info,
                                    const VkAllocationCallbacks* a, VkPipeline* out) {
        // Counts the pipelines asked for, before the result is known, so failed ones are included.
        pipelines_made += n;
        return real_create(dev, cache, n, info, a, out);
    };
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<char> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates first, so a shorter replacement leaves no tail of the old file. The stream closes on
// return, before an Upscaler reads the file.
void WriteFile(const fs::path& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A copy of the stand-in assets to spoil, removed at the end.
struct AssetCopy {
    fs::path root;
    AssetCopy(const std::string& from) {
        // The process id keeps probes that run side by side out of each other's directory.
        root = fs::temp_directory_path() / ("fsr411_probe_" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(root);
        fs::create_directories(root);
        // The root exists by now, so the contents of the source land directly in it and the
        // variant directories sit one level down.
        fs::copy(from, root, fs::copy_options::recursive);
    }
    ~AssetCopy() { fs::remove_all(root); }
    fs::path File(const std::string& name, const std::string& variant = "t1080_m0") const {
        return root / variant / name;
    }
    // Works for a file that was changed and for one that was removed, in the t1080_m0 variant
    // only.
    void Restore(const std::string& from, const std::string& name) const {
        fs::copy_file(fs::path(from) / "t1080_m0" / name, File(name), fs::copy_options::overwrite_existing);
    }
};

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // string cannot loop for ever.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

// The probe's own command buffer, never submitted, with the counts of what
// was recorded into it.
struct Recorder : kwtest::OwnCommandBuffer {
    explicit Recorder(const Vulkan::Instance& instance) : OwnCommandBuffer(instance) { Clear(); }
    // Hides the base function so that the buffer and the counts start over together. Without it
    // the counts would run on across recordings.
    void Restart() {
        OwnCommandBuffer::Restart();
        Clear();
    }
    // Static because the counts are global: two recorders alive at once would share them.
    static void Clear() {
        dispatches.clear();
        clears = 0;
    }
};

constexpr vk::ImageUsageFlags kUsage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                                       vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;

// The owner's four images at one render and output size.
struct Images {
    // Colour and output take 8 bytes a texel, depth and motion 4. Prepare sizes its uploads by
    // hand from these, so a changed format needs a change there too.
    kwtest::OwnedImage color, depth, motion, output;
    Images(const Vulkan::Instance& instance, u32 rw, u32 rh, u32 ow, u32 oh)
        : color{instance, vk::Format::eR16G16B16A16Sfloat, rw, rh, kUsage},
          depth{instance, vk::Format::eR32Sfloat, rw, rh, kUsage},
          motion{instance, vk::Format::eR16G16Sfloat, rw, rh, kUsage},
          output{instance, vk::Format::eR16G16B16A16Sfloat, ow, oh, kUsage} {}

    // Fills in the images and takes the render size from the colour image. Jitter, exposure, reset
    // and sharpening keep their initial values for the caller to set.
    Fsr411::Frame Frame(VkCommandBuffer cmdbuf) const {
        Fsr411::Frame f{};
        f.cmdbuf = cmdbuf;
        f.color = {color.image, color.view, color.width, color.height};
        f.depth = {depth.image, depth.view, depth.width, depth.height};
        f.motion = {motion.image, motion.view, motion.width, motion.height};
        f.output = {output.image, output.view, output.width, output.height};
        f.render_width = color.width;
        f.render_height = color.height;
        return f;
    }

    // Every image in GENERAL: the colour of a value, depth 0.5, no motion.
    void Prepare(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, float value) const {
        std::vector<u8> texels(static_cast<std::size_t>(color.width) * color.height * 8);
        // The bits of a half float, for example 0x3800 for 0.5.
        const u16 h = std::bit_cast<u16>(static_cast<_Float16>(value));
        // 1.0 as a half float, for the alpha channel.
        const u16 one = 0x3C00;
        for (std::size_t i = 0; i < texels.size() / 8; ++i) {
            const u16 px[4] = {h, h, h, one};
            std::memcpy(&texels[i * 8], px, 8);
        }
        kwtest::Upload(instance, scheduler, color, texels, vk::ImageLayout::eGeneral);
        std::vector<u8> d(static_cast<std::size_t>(depth.width) * depth.height * 4);
        const float half = 0.5f;
        for (std::size_t i = 0; i < d.size() / 4; ++i) {
            std::memcpy(&d[i * 4], &half, 4);
        }
        kwtest::Upload(instance, scheduler, depth, d, vk::ImageLayout::eGeneral);
        // A vector made with a size alone is zero-filled, which is the "no motion" of the scene.
        kwtest::Upload(instance, scheduler, motion, std::vector<u8>(static_cast<std::size_t>(motion.width) * motion.height * 4),
                       vk::ImageLayout::eGeneral);
        const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
        // The output has no contents worth keeping, so a transition from UNDEFINED is enough.
        kwtest::Barrier(cmdbuf, output.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral);
        scheduler.Finish();
    }
};

// Each case damages one file of the copy, has a new Upscaler record a frame from it and prints the
// outcome. Nothing restarts the recorder between the spoiled cases, so the dispatch count is a
// running total and stays at zero only while no refused case has recorded anything. The return
// value is 0 whatever the frames did; the printed lines carry the result.
int Load(const Vulkan::Instance& instance, const std::string& assets) {
    Hook();
    const AssetCopy copy(assets);
    Recorder rec(instance);
    Images images(instance, 16, 16, 32, 32);
    const std::vector<char> good = ReadFile(copy.File("prepass.spv"));
    // Writes the given bytes over the file, or removes it when the pointer is null, and puts the
    // good file back afterwards so that the next case has a single fault.
    auto spoil = [&](const char* name, const std::string& file, const std::vector<char>* bytes) {
        if (bytes) {
            WriteFile(copy.File(file), *bytes);
        } else {
            fs::remove(copy.File(file));
        }
        // A new object for each case, so no module loaded by an earlier one can stand in for the
        // damaged file.
        Fsr411::Upscaler up(instance.GetPhysicalDevice(), instance.GetDevice(), copy.root.string());
        const bool ok = up.Record(images.Frame(rec.cmdbuf));
        // The temporary path holds the process id; replacing it by D keeps the printed line the
        // same from run to run.
        std::printf("%s %d %s dispatches %zu\n", name, ok ? 1 : 0,
                    Replace(up.Error(), copy.root.string(), "D").c_str(), dispatches.size());
        copy.Restore(assets, file);
    };
    // Four bytes short of the 20-byte SPIR-V header.
    std::vector<char> sixteen(good.begin(), good.begin() + 16);
    std::vector<char> swapped = good;
    for (std::size_t i = 0; i + 4 <= swapped.size(); i += 4) {
        // Reverses the bytes of each word, so the magic number 0x07230203 reads as 0x03022307.
        std::reverse(swapped.begin() + i, swapped.begin() + i + 4);
    }
    // Leaves a length that is no multiple of four, one byte over a whole word.
    std::vector<char> odd(good.begin(), good.end() - 3);
    // The entry point of the stand-in, then an instruction of zero words.
    std::vector<char> zero = good;
    // Instructions begin after the five header words. Each starts with a word that holds its
    // length in the upper half and its opcode in the lower half.
    u32 at = 5;
    u32 word = 0;
    // Steps from instruction to instruction up to opcode 15, OpEntryPoint. There is no other end
    // to the loop, so the good module has to contain one.
    while (std::memcpy(&word, &zero[4 * at], 4), (word & 0xFFFF) != 15) {
        at += word >> 16;
    }
    // Here word still holds the entry point's first word, so this moves to the instruction after
    // it.
    at += word >> 16;
    // A length of zero gives a reader that advances by the length no way forward.
    std::memset(&zero[4 * at], 0, 4);
    std::vector<char> short_image(good.begin(), good.begin() + 20);
    // OpTypeImage, opcode 25, with a stated length of 7 words. The instruction needs at least 9,
    // so its last two operands are missing, and the file ends right there.
    const u32 image_op[7] = {7u << 16 | 25, 1, 2, 1, 0, 0, 0};
    short_image.insert(short_image.end(), reinterpret_cast<const char*>(image_op),
                       reinterpret_cast<const char*>(image_op) + sizeof(image_op));
    // One byte to each side of 131072.
    std::vector<char> small(131071, 1), large(131073, 1);

    spoil("absent", "prepass.spv", nullptr);
    spoil("sixteen", "prepass.spv", &sixteen);
    spoil("swapped", "prepass.spv", &swapped);
    spoil("odd-size", "prepass.spv", &odd);
    spoil("zero-count", "prepass.spv", &zero);
    spoil("short-image", "prepass.spv", &short_image);
    spoil("initializer-131071", "initializer.bin", &small);
    spoil("initializer-131073", "initializer.bin", &large);
    spoil("initializer-absent", "initializer.bin", nullptr);

    // Damaged modules: refused before the driver sees them.
    const auto damaged = [&](const char* name, const auto& damage) {
        // Works on a copy in whole words, so each damage starts from the undamaged module.
        std::vector<u32> words(good.size() / 4);
        std::memcpy(words.data(), good.data(), words.size() * 4);
        damage(words);
        std::vector<char> bytes(words.size() * 4);
        std::memcpy(bytes.data(), words.data(), bytes.size());
        spoil(name, "prepass.spv", &bytes);
    };
    // Finds the word index of the first OpFunction, opcode 54, or the length of the module if
    // there is none. Counting a zero length as one keeps the walk moving.
    const auto first_function = [](const std::vector<u32>& words) {
        std::size_t function = 5;
        while (function < words.size() && (words[function] & 0xFFFF) != 54) {
            function += std::max<u32>(words[function] >> 16, 1);
        }
        return function;
    };
    // Keeps the header and the declarations but no function body.
    damaged("cut-before-function", [&](std::vector<u32>& w) { w.resize(first_function(w)); });
    // OpFunction takes five words; two of them remain.
    damaged("cut-mid-instruction", [&](std::vector<u32>& w) { w.resize(first_function(w) + 2); });
    // Word 3 of the header is the id bound. A bound of 2 leaves id 1 as the only legal one, which
    // a real module exceeds.
    damaged("wrong-bound", [](std::vector<u32>& w) { w[3] = 2; });
    damaged("garbage", [](std::vector<u32>& w) {
        // A fixed seed, so the garbage is the same in each run. It covers the header as well.
        u32 state = 7;
        for (u32& garbage : w) {
            state = state * 1664525u + 1013904223u;
            garbage = state;
        }
    });
    // No file at all where the module belongs: refused unread.
    for (const kwtest::HostileCase& c : kwtest::kHostileFiles) {
        const std::string path = copy.File("prepass.spv").string();
        kwtest::MakeHostile(c.kind, path);
        Fsr411::Upscaler up(instance.GetPhysicalDevice(), instance.GetDevice(), copy.root.string());
        const bool ok = up.Record(images.Frame(rec.cmdbuf));
        std::printf("%s %d %s dispatches %zu\n", c.name, ok ? 1 : 0,
                    Replace(up.Error(), copy.root.string(), "D").c_str(), dispatches.size());
        // What stands at the path need not be a regular file, so it is cleared with remove_all.
        // Restore could not copy over something that is not one.
        fs::remove_all(path);
        copy.Restore(assets, "prepass.spv");
    }

    // A device whose push-descriptor command is not found.
    {
        // Static so that the lambda below can use it without a capture.
        static PFN_vkGetDeviceProcAddr real_proc = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        // Answers null for one name and passes other lookups on.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr = [](VkDevice dev, const char* name) -> PFN_vkVoidFunction {
            return std::strcmp(name, "vkCmdPushDescriptorSetKHR") == 0 ? nullptr : real_proc(dev, name);
        };
        Fsr411::Upscaler without(instance.GetPhysicalDevice(), instance.GetDevice(), copy.root.string());
        // Put back before the first frame, so just the lookups made in the constructor see the
        // missing command.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr = real_proc;
        pipelines_made = 0;
        // The second frame shows whether the failure lasts, and the pipeline count whether either
        // frame built anything before giving up.
        for (int frame = 0; frame < 2; ++frame) {
            const bool ok = without.Record(images.Frame(rec.cmdbuf));
            std::printf("no-push-descriptor %d %s dispatches %zu pipelines %u '%s'\n", ok ? 1 : 0,
                        without.Error().c_str(), dispatches.size(), pipelines_made, without.Describe().c_str());
        }
    }

    // A pass that names a resource outside the table: the passes before it
    // are recorded, and every frame fails there.
    std::vector<char> unknown = ReadFile(copy.File("pass5.spv"));
    // Both names have the same length, so the replacement fits in place and the module stays well
    // formed around it.
    const std::string from = "InitializerBuffer", to = "InitializerBuffex";
    auto found = std::search(unknown.begin(), unknown.end(), from.begin(), from.end());
    std::copy(to.begin(), to.end(), found);
    WriteFile(copy.File("pass5.spv"), unknown);
    Fsr411::Upscaler up(instance.GetPhysicalDevice(), instance.GetDevice(), copy.root.string());
    Fsr411::Frame f = images.Frame(rec.cmdbuf);
    f.auto_exposure = true;
    for (int frame = 0; frame < 2; ++frame) {
        const bool ok = up.Record(f);
        std::printf("unknown %d %s dispatches %zu clears %u\n", ok ? 1 : 0, up.Error().c_str(), dispatches.size(), clears);
        // Clears the counts, so the second line shows what the second frame recorded by itself.
        rec.Restart();
    }
    return 0;
}

// Sends a series of sizes through one Upscaler. Because the object lives through all of them, the
// pipeline count of a frame tells whether its size or model made new ones necessary, and so the
// order of the frames is part of the test.
int Sizes(const Vulkan::Instance& instance, const std::string& assets) {
    Hook();
    Recorder rec(instance);
    Fsr411::Upscaler up(instance.GetPhysicalDevice(), instance.GetDevice(), assets);
    std::printf("describe '%s'\n", up.Describe().c_str());
    auto frame = [&](const char* name, u32 rw, u32 rh, u32 ow, u32 oh, bool second = false) {
        // Vulkan does not allow an image of zero width or height, so a zero render size still gets
        // an image of one pixel.
        Images images(instance, rw ? rw : 1, rh ? rh : 1, ow, oh);
        Fsr411::Frame f = images.Frame(rec.cmdbuf);
        // Overrides the size taken from the image, which lets the zero reach Record.
        f.render_width = rw;
        f.render_height = rh;
        f.second_model = second;
        pipelines_made = 0;
        const bool ok = up.Record(f);
        std::printf("%s %d '%s' '%s' dispatches %zu clears %u pipelines %u\n", name, ok ? 1 : 0, up.Error().c_str(),
                    up.Describe().c_str(), dispatches.size(), clears, pipelines_made);
        rec.Restart();
    };
    frame("first", 960, 540, 1920, 1080);
    frame("render-size", 1280, 720, 1920, 1080);
    frame("second-model", 1280, 720, 1920, 1080, true);
    // Repeats the frame before it exactly, to show what an unchanged request costs in pipelines.
    frame("same", 1280, 720, 1920, 1080, true);
    // From here on sizes lie at a limit or one pixel past it, in one axis at a time.
    frame("wider", 960, 540, 1921, 1080);
    frame("taller", 960, 540, 1920, 1081);
    frame("largest", 1920, 1080, 3840, 2160);
    frame("too-wide", 1920, 1080, 3841, 2160);
    frame("too-tall", 1920, 1080, 3840, 2161);
    frame("equal", 64, 32, 64, 32);
    frame("render-wider", 65, 32, 64, 32);
    frame("render-taller", 64, 33, 64, 32);
    frame("render-zero", 0, 32, 64, 32);
    return 0;
}

// The probe's own count of the work groups of pass i.
Fsr411::Groups Expected(u32 i, u32 lx, u32 ow, u32 oh, u32 rw, u32 rh) {
    // The formula is picked by the pass name, so a renamed pass ends up in another branch.
    const std::string name = Fsr411::kPassNames[i];
    // Rounds the output up to a multiple of 8: 1921 becomes 1928, while 1920 and 1080 stay.
    const u32 w8 = (ow + 7) / 8 * 8, h8 = (oh + 7) / 8 * 8;
    auto up = [](u32 v, u32 d) { return (v + d - 1) / d; };
    if (name == "spd") {
        // Follows the render size, not the output: 1920x1080 gives 30x17 groups.
        return {up(rw, 64), up(rh, 64)};
    }
    if (name == "prepass" || name == "rcas") {
        // 1920x1080 gives 120x68, the last row of groups being half used.
        return {up(w8, 16), up(h8, 16)};
    }
    if (name == "postpass") {
        return {up(w8, 32), up(h8, 32)};
    }
    // Skips the four letters of "pass"; stoul stops at the first character that is no digit, so
    // "pass5_post" yields 5.
    const u32 n = static_cast<u32>(std::stoul(name.substr(4)));
    const bool post = name.find("_post") != std::string::npos;
    const u32 s = post ? Fsr411::kPostShift[n] : Fsr411::kPassShift[n];
    const u32 w = w8 >> s, h = h8 >> s;
    if (!post) {
        // Only the width is divided; there is one row of groups for each row of the shifted
        // height.
        return {up(w, 64), h};
    }
    const bool large = ow > 1920 || oh > 1080;
    // The gap to the largest size of the variant plus one, at most 5 across and 1 down. At full
    // size both gaps come to 1.
    const u32 x = std::min<u32>(((large ? 3840u : 1920u) >> s) + 1 - w, 5);
    const u32 y = std::min<u32>(((large ? 2160u : 1080u) >> s) + 1 - h, 1);
    // A one-dimensional count of border elements shared out over the pass's own group width. At
    // 1920x1080 with a shift of 1 it is 2 * (960 + 1 + 1) + 540 * 2 = 3004, or 47 groups of 64.
    return {up((1 + y) * (w + x + 1) + h * (1 + x), lx), 1};
}

// Records frames without submitting them and reads the constants straight from the mapped buffer.
// The slot a frame used is not asked for but counted along here, so the two must advance in step.
int Constants(const Vulkan::Instance& instance, const std::string& assets) {
    Hook();
    Recorder rec(instance);
    Fsr411::Upscaler up(instance.GetPhysicalDevice(), instance.GetDevice(), assets);
    const Impl& state = up.State();
    auto block = [&](u32 slot, u32 k) {
        // Four blocks to a slot, each a full uniform alignment apart: block 1 of slot 2 starts at
        // 9 alignments.
        return static_cast<const u8*>(state.buffers[Fsr411::kConstants].mapped) + (4 * slot + k) * state.uniform_alignment;
    };
    auto f32_at = [](const u8* b, u32 offset) {
        float v;
        // Copied out byte by byte, since the address is a plain byte pointer with no float behind
        // it.
        std::memcpy(&v, b + offset, 4);
        return v;
    };
    auto u32_at = [](const u8* b, u32 offset) {
        u32 v;
        std::memcpy(&v, b + offset, 4);
        return v;
    };
    u32 slot = 0;
    auto frame = [&](const char* name, u32 rw, u32 rh, float pre_exposure, float sharpness, bool sharpen,
                     bool auto_exposure) {
        Images images(instance, rw, rh, 1920, 1080);
        Fsr411::Frame f = images.Frame(rec.cmdbuf);
        f.pre_exposure = pre_exposure;
        f.sharpness = sharpness;
        f.sharpen = sharpen;
        f.auto_exposure = auto_exposure;
        f.jitter_x = 0.25f;
        f.jitter_y = -0.125f;
        if (!up.Record(f)) {
            std::printf("%s failed %s\n", name, up.Error().c_str());
            // A failed frame leaves slot where it was, so later frames are read on the assumption
            // that the failure used none.
            return;
        }
        const u8* b0 = block(slot, 0);
        const u8* b1 = block(slot, 1);
        const u8* b2 = block(slot, 2);
        // The value under E is read from three blocks and printed three times, so a block that got
        // a different one stands out.
        std::printf("%s slot %u E %g %g %g previous %g sharpness %g a %g halves %08x mips %u groups %u"
                    " scale %g %g jitter %g %g dispatches %zu\n",
                    name, slot, f32_at(b0, 84), f32_at(b1, 24), f32_at(b2, 16), f32_at(b0, 88), f32_at(b0, 96),
                    f32_at(b2, 0), u32_at(b2, 4), u32_at(b1, 0), u32_at(b1, 4), f32_at(b0, 8), f32_at(b0, 12),
                    f32_at(b0, 24), f32_at(b0, 28), dispatches.size());
        if (std::string(name) == "all-passes") {
            // The count is compared first, which keeps the loop from reading past the recorded
            // dispatches.
            bool match = dispatches.size() == Fsr411::kPassCount;
            for (u32 i = 0; match && i < Fsr411::kPassCount; ++i) {
                // The group width comes from the loaded pass, because the post passes divide by
                // it.
                const Fsr411::Groups g = Expected(i, state.passes[i].local_x, 1920, 1080, rw, rh);
                match = dispatches[i].x == g.x && dispatches[i].y == g.y && dispatches[i].z == 1;
            }
            std::printf("all-passes match %d\n", match ? 1 : 0);
            std::string first;
            for (u32 i = 0; i < 5; ++i) {
                first += " " + std::to_string(dispatches[i].x) + "x" + std::to_string(dispatches[i].y);
            }
            std::printf("all-passes first%s widths %u %u\n", first.c_str(), state.passes[2].local_x,
                        state.passes[4].local_x);
        }
        slot = (slot + 1) % Fsr411::kSlots;
        rec.Restart();
    };
    frame("exposure-0", 960, 540, 0.0f, 0.5f, false, false);
    frame("exposure-neg", 960, 540, -1.0f, 0.5f, false, false);
    // Zero, a negative number and NaN go in first, so the "previous" value of the next frame also
    // shows what was remembered of them.
    frame("exposure-nan", 960, 540, std::nanf(""), 0.5f, false, false);
    frame("exposure-2", 960, 540, 2.0f, 1.5f, true, false);
    frame("sharpness-neg", 960, 540, 1.0f, -1.0f, true, false);
    frame("render-1", 1, 1, 1.0f, 0.0f, false, true);
    // Sharpening and automatic exposure are both on here, which the comparison with the full pass
    // count depends on.
    frame("all-passes", 1920, 1080, 1.0f, 0.0f, true, true);
    // The slots wrap after eight frames.
    frame("ninth", 960, 540, 1.0f, 0.0f, false, false);
    // The seven frames before "ninth" take slots 0 to 6 and that one takes 7, so with eight slots
    // this is the first to return to slot 0.
    frame("tenth", 960, 540, 1.0f, 0.0f, false, false);
    // Entries are four words apart. The first two words of entries 0, 1 and 7 are printed, then
    // the first word of entry 17.
    const auto* sizes = static_cast<const u32*>(state.buffers[Fsr411::kTensorSizes].mapped);
    std::printf("tensor-sizes %u %u %u %u %u %u rest %u\n", sizes[0], sizes[1], sizes[4], sizes[5], sizes[4 * 7],
                sizes[4 * 7 + 1], sizes[4 * 17]);
    return 0;
}

// Frames submitted one by one with timestamps when profiling is on.
int Profile(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, const std::string& assets, int frames) {
    Fsr411::Upscaler up(instance.GetPhysicalDevice(), instance.GetDevice(), assets);
    std::printf("query-pool %d\n", up.State().query_pool ? 1 : 0);
    // Sent out before the frames run, so the line survives if one of them brings the process down.
    std::fflush(stdout);
    Images images(instance, 8, 8, 16, 16);
    images.Prepare(instance, scheduler, 0.5f);
    for (int i = 0; i < frames; ++i) {
        // Asked for anew in each round, because Finish below has submitted the previous one.
        Fsr411::Frame f = images.Frame(scheduler.CommandBuffer());
        if (!up.Record(f)) {
            std::printf("frame %d failed %s\n", i, up.Error().c_str());
            return 1;
        }
        scheduler.Finish();
    }
    return 0;
}

// The test scene: a rotated checkerboard of cells about three output pixels
// wide inside a bright disc, sharp everywhere, at (u, v) in 0 to 1.
float Scene(float u, float v, int channel) {
    // The pattern is laid out in pixels of the 1280x720 output whatever size samples it, so
    // render, reference and bilinear images show the same scene.
    const float x = u * 1280.0f, y = v * 720.0f;
    // Turned by 0.3 radians, which keeps the cell edges off the pixel rows. A cell of 3.1 output
    // pixels is just 1.55 render pixels wide.
    const float a = 0.3f, rx = x * std::cos(a) - y * std::sin(a), ry = x * std::sin(a) + y * std::cos(a);
    // floor before the cast matters for negative rx: truncation would put -0.5 and 0.5 in the same
    // cell and double its width.
    const bool cell = (static_cast<int>(std::floor(rx / 3.1f)) + static_cast<int>(std::floor(ry / 3.1f))) % 2 == 0;
    const float dx = x - 640.0f, dy = y - 360.0f;
    const bool disc = dx * dx + dy * dy < 250.0f * 250.0f;
    const float base = cell ? 0.85f : 0.1f;
    // The disc keeps red at full strength and the surroundings keep blue, so a bright cell outside
    // has 0.85 * 0.4 = 0.34 in red and green.
    return disc ? base * (channel == 0 ? 1.0f : 0.6f) : base * (channel == 2 ? 1.0f : 0.4f);
}

// Mirrors the digits of the index behind the point: 6 in base 2 is 110 and gives 0.25 + 0.125 =
// 0.375. Index 0 gives 0, so callers start at 1.
float Halton(u32 index, u32 base) {
    float f = 1.0f, r = 0.0f;
    for (u32 i = index; i > 0; i /= base) {
        f /= static_cast<float>(base);
        r += f * static_cast<float>(i % base);
    }
    return r;
}

// Takes 1.0 as the peak, so a mean squared error of 0.01 is 20 dB. Both vectors must have the same
// length and not be empty; equal ones give infinity.
double Psnr(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    return 10.0 * std::log10(1.0 / (sum / static_cast<double>(a.size())));
}

// Sixteen static jittered frames at 640x360 into 1280x720 against the
// scene supersampled at 4x4 per output pixel and the bilinear upscale of
// one unjittered frame; then what the stand-in passes left.
int Quality(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, const std::string& assets) {
    constexpr u32 rw = 640, rh = 360, ow = 1280, oh = 720;
    // The scratch buffer is made copyable so that the probe can read it.
    static PFN_vkCreateBuffer real_create_buffer = VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateBuffer;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkCreateBuffer = [](VkDevice dev, const VkBufferCreateInfo* info,
                                                      const VkAllocationCallbacks* a, VkBuffer* out) {
        VkBufferCreateInfo copyable = *info;
        copyable.usage |= VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        return real_create_buffer(dev, &copyable, a, out);
    };
    // Made after the hook is in place, so the buffers it creates carry the extra usage flag.
    Fsr411::Upscaler up(instance.GetPhysicalDevice(), instance.GetDevice(), assets);
    Images images(instance, rw, rh, ow, oh);
    images.Prepare(instance, scheduler, 0.0f);
    // One sample at each pixel centre, moved by the jitter in render pixels. Nothing is averaged,
    // so a single frame aliases on the small cells.
    auto render = [&](float jx, float jy) {
        std::vector<float> rgb(static_cast<std::size_t>(rw) * rh * 3);
        for (u32 y = 0; y < rh; ++y) {
            for (u32 x = 0; x < rw; ++x) {
                for (int c = 0; c < 3; ++c) {
                    rgb[(y * rw + x) * 3 + c] = Scene((x + 0.5f + jx) / rw, (y + 0.5f + jy) / rh, c);
                }
            }
        }
        return rgb;
    };
    auto frame = [&](u32 i, bool sharpen) {
        // Offsets between -0.5 and 0.5 of a pixel. Frame 0 gets 0 across and 1/3 - 0.5, about
        // -0.17, down.
        const float jx = Halton(i + 1, 2) - 0.5f, jy = Halton(i + 1, 3) - 0.5f;
        const std::vector<float> rgb = render(jx, jy);
        std::vector<u8> texels(static_cast<std::size_t>(rw) * rh * 8);
        for (std::size_t p = 0; p < static_cast<std::size_t>(rw) * rh; ++p) {
            const u16 px[4] = {std::bit_cast<u16>(static_cast<_Float16>(rgb[p * 3])),
                               std::bit_cast<u16>(static_cast<_Float16>(rgb[p * 3 + 1])),
                               std::bit_cast<u16>(static_cast<_Float16>(rgb[p * 3 + 2])), 0x3C00};
            std::memcpy(&texels[p * 8], px, 8);
        }
        kwtest::Upload(instance, scheduler, images.color, texels, vk::ImageLayout::eGeneral);
        Fsr411::Frame f = images.Frame(scheduler.CommandBuffer());
        f.jitter_x = jx;
        f.jitter_y = jy;
        // History starts with frame 0 and is kept from then on, including the sharpened frame 16.
        f.reset = i == 0;
        f.auto_exposure = true;
        f.sharpen = sharpen;
        f.sharpness = 1.0f;
        const bool ok = up.Record(f);
        if (!ok) {
            std::printf("frame %u failed %s\n", i, up.Error().c_str());
        }
        // Submitted after a failure too, so the scheduler is not left with an open recording.
        scheduler.Finish();
        return ok;
    };
    std::vector<float> reference(static_cast<std::size_t>(ow) * oh * 3), bilinear(reference.size());
    const std::vector<float> still = render(0.0f, 0.0f);
    for (u32 y = 0; y < oh; ++y) {
        for (u32 x = 0; x < ow; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * ow + x;
            // The centre of an output pixel in render texel coordinates: x = 1 gives 0.25. x = 0
            // gives -0.25, which must be clamped before the cast to an unsigned index.
            const float sx = std::clamp((x + 0.5f) / 2.0f - 0.5f, 0.0f, rw - 1.0f);
            const float sy = std::clamp((y + 0.5f) / 2.0f - 0.5f, 0.0f, rh - 1.0f);
            const u32 x0 = static_cast<u32>(sx), y0 = static_cast<u32>(sy);
            // At the last column or row the neighbour is the texel itself.
            const u32 x1 = std::min(x0 + 1, rw - 1), y1 = std::min(y0 + 1, rh - 1);
            const float fx = sx - x0, fy = sy - y0;
            for (int c = 0; c < 3; ++c) {
                float sum = 0.0f;
                for (int j = 0; j < 16; ++j) {
                    // j runs over a 4x4 grid at offsets 0.125, 0.375, 0.625 and 0.875 within the
                    // output pixel.
                    sum += Scene((x + (j % 4 + 0.5f) / 4.0f) / ow, (y + (j / 4 + 0.5f) / 4.0f) / oh, c);
                }
                reference[p * 3 + c] = sum / 16.0f;
                auto at = [&](u32 xx, u32 yy) { return still[(yy * rw + xx) * 3 + c]; };
                bilinear[p * 3 + c] = (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) +
                                      (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
            }
        }
    }
    auto output_psnr = [&] {
        const std::vector<u8> out =
            kwtest::ReadBack(instance, scheduler, images.output.image, vk::ImageLayout::eGeneral, ow, oh, 8);
        std::vector<float> result(reference.size());
        for (std::size_t i = 0; i < result.size(); ++i) {
            u16 h;
            // Picks three of the four channels and leaves alpha out: i = 4 is green of texel 1, at
            // byte 10.
            std::memcpy(&h, &out[(i / 3) * 8 + (i % 3) * 2], 2);
            result[i] = static_cast<float>(std::bit_cast<_Float16>(h));
        }
        return Psnr(result, reference);
    };
    for (u32 i = 0; i < 16; ++i) {
        if (!frame(i, false)) {
            return 1;
        }
    }
    std::printf("psnr output %.2f bilinear %.2f\n", output_psnr(), Psnr(bilinear, reference));
    double mean = 0.0;
    // The average luminance of the unjittered render, with the Rec. 709 weights. The frames
    // themselves were jittered, so it is compared with a tolerance below.
    for (std::size_t p = 0; p < static_cast<std::size_t>(rw) * rh; ++p) {
        mean += 0.2126 * still[p * 3] + 0.7152 * still[p * 3 + 1] + 0.0722 * still[p * 3 + 2];
    }
    mean /= static_cast<double>(rw) * rh;

    // The marks and the band the model passes left in the scratch buffer.
    const Impl& state = up.State();
    // Reaches from the start of the buffer to the end of the second band, which takes in the marks
    // and both bands in one copy.
    constexpr u32 words = KW_FSR411_BAND_START + 2 * KW_FSR411_BAND_WORDS;
    kwtest::HostBuffer host(instance.GetAllocator(), words * 4, vk::BufferUsageFlagBits::eTransferDst);
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    // Has to happen before the sharpened frame, which runs the passes again.
    cmdbuf.copyBuffer(state.buffers[Fsr411::kScratch].buffer, host.buffer, vk::BufferCopy{0, 0, words * 4});
    kwtest::CopyToHostBarrier(cmdbuf);
    scheduler.Finish();
    // The memory may not be host coherent, so the CPU's view is refreshed once the copy has
    // finished.
    vmaInvalidateAllocation(instance.GetAllocator(), host.memory, 0, VK_WHOLE_SIZE);
    u32 complete = 0;
    for (u32 i = KW_FSR411_FIRST_BAND_PASS; i <= KW_FSR411_LAST_BAND_PASS; ++i) {
        complete += host.mapped[i] == KW_FSR411_MARK(i, 3u) ? 1 : 0;
    }
    u32 band = KW_FSR411_INITIALIZER_WORD(5u);
    // Rebuilds the expected sum for word 5: the first value plus one initializer word for each
    // later pass, each one position further on. It is read back from the second band.
    for (u32 t = 1; t <= KW_FSR411_LAST_BAND_PASS - KW_FSR411_FIRST_BAND_PASS; ++t) {
        band += KW_FSR411_INITIALIZER_WORD(5u + t);
    }
    std::printf("marks %u of 25 band %s\n", complete,
                host.mapped[KW_FSR411_BAND_START + KW_FSR411_BAND_WORDS + 5] == band ? "moved" : "wrong");
    const std::vector<u8> e = kwtest::ReadBack(instance, scheduler, state.images[Fsr411::kExposure].image,
                                               vk::ImageLayout::eGeneral, 2, 1, 4);
    float ev[2];
    std::memcpy(ev, e.data(), 8);
    // The second texel is held against the mean, and its value is printed instead of "right" when
    // it is off by 0.01 or more.
    std::printf("exposure %.2f mean %s\n", ev[0], std::abs(ev[1] - mean) < 0.01 ? "right" : std::to_string(ev[1]).c_str());

    // One more frame through the sharpening pass.
    if (!frame(16, true)) {
        return 1;
    }
    std::printf("psnr sharpened %.2f\n", output_psnr());
    return 0;
}

} // namespace

// Picks one scenario by the first argument. The exit status is 2 for an unknown command and 1 when
// a frame of profile or quality fails; load, sizes and constants return 0 and report refusals in
// the lines they print.
int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    const std::string assets = argc > 2 ? argv[2] : "";
    // Built before the command is looked at, so even the usage text needs a working Vulkan device.
    Vulkan::Instance instance(EmulatorSettingsImpl::GetGpuId(), true);
    Vulkan::Scheduler scheduler(instance, false);
    int status = 2;
    if (command == "load") {
        status = Load(instance, assets);
    } else if (command == "sizes") {
        status = Sizes(instance, assets);
    } else if (command == "constants") {
        status = Constants(instance, assets);
    } else if (command == "profile") {
        status = Profile(instance, scheduler, assets, argc > 3 ? std::atoi(argv[3]) : 1);
    } else if (command == "quality") {
        status = Quality(instance, scheduler, assets);
    } else {
        std::fprintf(stderr, "usage: fsr411_probe load|sizes|constants|profile|quality <assets> [frames]\n");
    }
    std::fflush(stdout);
    return status;
}
