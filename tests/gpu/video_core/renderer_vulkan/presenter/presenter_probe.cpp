// The presenter on a window of the test's X server, in a fresh process with
// the validation layer on: display buffers in guest memory (mapped through
// the memory bridge as the runtime maps them) are flipped into frames,
// presented, dumped, traced and captured. Prints "name value" facts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <SDL3/SDL.h>
#include <png.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "kw_settings.h"
#include "kw_stats.h"
#include "overlay/kw_overlay.h"
#include "presenter_rig.h"
#include "scripted_scene.h"
#include "runtime_interface.h"
#include "video_core/amdgpu/register_types.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/texture_cache/texture_cache.h"
#include "video_core_hooks.h"
#include "vk_probe_facts.h"

namespace {

using kwtest::BufferAttributeGroup;
using kwtest::PixelFormat;
using kwtest::ProbeWindow;
using kwtest::Rig;
using kwtest::TestDriver;
using probe::Fact;

// The window is 160 x 120; frames of a 16:9 source fit it at 160 x 90.
constexpr s32 kWindowWidth = 160;
constexpr s32 kWindowHeight = 120;
constexpr u32 kWidth = 160;
constexpr u32 kHeight = 90;
constexpr u32 kBytes = kWidth * kHeight * 4;

BufferAttributeGroup Group(PixelFormat format) { return Rig::Group(format, kWidth, kHeight); }

// Names given to frame images, seen on their way to the driver (other
// objects are named on other threads too).
std::mutex names_mutex;
std::vector<std::string> names;
PFN_vkSetDebugUtilsObjectNameEXT forward_name = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL NoteName(VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
    if (std::string_view(info->pObjectName).starts_with("Frame image #")) {
        std::scoped_lock lock{names_mutex};
        names.emplace_back(info->pObjectName);
    }
    return forward_name(device, info);
}

bool Named(const std::string& name) {
    std::scoped_lock lock{names_mutex};
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::size_t FrameImagesNamed() {
    std::scoped_lock lock{names_mutex};
    return names.size();
}

// B, G, R, A bytes of a pattern in which neighbours differ.
std::vector<u8> Pattern(u32 seed) {
    std::vector<u8> texels(kBytes);
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            u8* t = texels.data() + (y * kWidth + x) * 4;
            t[0] = static_cast<u8>(x * 5 + seed);
            t[1] = static_cast<u8>(y * 11 + seed * 3);
            t[2] = static_cast<u8>((x + y) * 7 + seed * 5);
            t[3] = 255;
        }
    }
    return texels;
}

// Texels whose colour differs by more than `tolerance` in a channel from
// the expected; `swap` compares against R, G, B order.
u32 TexelsOff(const std::vector<u8>& got, const std::vector<u8>& want, bool swap = false, int tolerance = 1) {
    u32 off = 0;
    for (std::size_t i = 0; i + 3 < want.size() && i + 3 < got.size(); i += 4) {
        bool bad = false;
        for (int c = 0; c < 3; ++c) {
            const int w = want[i + (swap ? 2 - c : c)];
            bad |= std::abs(int{got[i + c]} - w) > tolerance;
        }
        off += bad;
    }
    return got.size() == want.size() ? off : ~0u;
}

bool AllZero(const std::vector<u8>& bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

// Construction, the pool, frame sizes, HDR and gamma, the blocking take and
// the video-out addresses.
int Pool(SDL_Window* sdl_window) {
    Rig rig(sdl_window, {}, 4u << 20, [](TestDriver& driver) { driver.add_hdr_pair = true; });
    TestDriver& driver = rig.driver;
    Vulkan::Presenter& p = *rig.presenter;
    forward_name = VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT;
    VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = NoteName;

    const std::size_t pool = p.FramePool().size();
    Fact("pool_follows_swapchain", pool == std::max<std::size_t>(p.GetSwapchain().image_count, 2));
    Fact("all_free", p.FreeFrames().size() == pool);
    bool fences = true;
    bool empty = true;
    for (Vulkan::Frame& frame : p.FramePool()) {
        fences &= rig.FenceSignalled(frame);
        empty &= !frame.image && frame.width == 0;
    }
    Fact("fences_signalled", fences);
    Fact("images_made_on_first_take", empty);
    Fact("startup_road", static_cast<u32>(p.StartupRoad().value_or(Vulkan::StartupMode{99})));
    Fact("gamma_default", p.PostProcessingSettings().gamma == 1.0f);

    Vulkan::Frame* first = p.GetRenderFrame();
    Fact("first_size_1920", first->width == 1920 && first->height == 1080);
    Fact("first_is_frame_0", first == &p.FramePool()[0]);
    Fact("first_named", Named("Frame image #0"));
    Fact("first_format_swapchain", first->format == p.GetSwapchain().ImageFormat());
    p.SetExpectedGameSize(2560, 1440);
    Fact("expected_2560x1440", p.ExpectedFrameWidth() == 2560 && p.ExpectedFrameHeight() == 1440);
    p.SetExpectedGameSize(0, 1440);
    Fact("zero_width_kept", p.ExpectedFrameWidth() == 2560 && p.ExpectedFrameHeight() == 1440);
    p.SetExpectedGameSize(kWindowWidth, kWindowHeight);
    Fact("expected_window_fit", p.ExpectedFrameWidth() == kWidth && p.ExpectedFrameHeight() == kHeight);

    // Every frame taken: the next take waits for a hand-back from another
    // thread (a presentation in a minimised window hands back at once).
    std::vector<Vulkan::Frame*> taken{first};
    while (taken.size() < pool) {
        taken.push_back(p.GetRenderFrame());
    }
    Fact("taken_resized", taken.back()->width == kWidth && taken.back()->height == kHeight);
    rig.window->minimized = true;
    std::atomic<bool> handed{false};
    std::thread presenter_thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        handed = true;
        p.Present(taken.front(), false);
    });
    Vulkan::Frame* waited = p.GetRenderFrame();
    presenter_thread.join();
    Fact("blocked_take_gets_hand_back", handed.load() && waited == taken.front());
    Fact("hand_back_is_last", p.LastFrame() == taken.front());
    for (Vulkan::Frame* frame : taken) {
        p.Present(frame, false);
    }
    Fact("all_free_again", p.FreeFrames().size() == pool);
    // Takes of frames at the expected size make no new image.
    const std::size_t named = FrameImagesNamed();
    for (std::size_t i = 0; i < 2 * pool; ++i) {
        p.Present(p.GetRenderFrame(), false);
    }
    rig.window->minimized = false;
    Fact("unchanged_takes_keep_images", FrameImagesNamed() == named);

    // HDR: the surface here offers no HDR swapchain, so its creation is
    // refused and postponed; frames still follow the swapchain's state.
    Fact("hdr_available", p.IsHdrAvailable());
    driver.create_results = {vk::Result::eErrorInitializationFailed};
    p.SetHdr(true);
    Fact("hdr_pass_on", p.PostProcessingSettings().hdr);
    Vulkan::Frame* hdr = p.GetRenderFrame();
    Fact("hdr_frame", hdr->is_hdr && hdr->format == Vulkan::HdrFormat && hdr->width == kWidth &&
                          hdr->height == kHeight && FrameImagesNamed() == named + 1);
    rig.window->minimized = true;
    p.Present(hdr, false);
    rig.window->minimized = false;
    p.SetHdr(false);
    Fact("hdr_pass_off", p.PostProcessingSettings().hdr == 0);
    Vulkan::Frame* sdr = p.GetRenderFrame();
    Fact("sdr_frame", !sdr->is_hdr && sdr->format == p.GetSwapchain().surface_format.format);
    rig.window->minimized = true;
    p.Present(sdr, false);
    rig.window->minimized = false;
    p.SetGamma(1.5f);
    Fact("gamma_set", p.PostProcessingSettings().gamma == 1.5f);

    // Display-buffer addresses: each once; a linear-general target adds the
    // low byte of its view register.
    p.AddVideoOutAddress(0x10000000);
    p.AddVideoOutAddress(0x10000000);
    p.AddVideoOutAddress(0x20000040);
    AmdGpu::ColorBuffer cb{};
    cb.base_address = 0x10000000 >> 8;
    Fact("video_out_surface", p.IsVideoOutSurface(cb));
    cb.base_address = 0x10100000 >> 8;
    Fact("other_surface", p.IsVideoOutSurface(cb));
    cb.base_address = 0x20000000 >> 8;
    cb.info.linear_general = 1;
    cb.view.raw = 0x40;
    Fact("linear_general_surface", p.IsVideoOutSurface(cb));
    cb.info.linear_general = 0;
    Fact("tiled_ignores_view", p.IsVideoOutSurface(cb));
    return 0;
}

// Frame preparation through the sharpening pass: a flat 1280 x 720 buffer
// on a 1920 x 1080 frame is upscaled and sharpened and stays flat; a frame
// size change between two flips makes the pass rebuild its images while the
// earlier frame's may still be read; at the buffer's own size the
// sharpening writes the frame itself and keeps it flat.
int Sharpen(SDL_Window* sdl_window) {
    constexpr u32 kSourceWidth = 1280;
    constexpr u32 kSourceHeight = 720;
    Rig rig(sdl_window, {}, 8u << 20);
    Vulkan::Presenter& p = *rig.presenter;
    KwSettings::Get()->frames_queued = 0;
    KwSettings::Get()->fsr1 = true;
    KwSettings::Get()->rcas = true;
    std::vector<u8> grey(std::size_t{kSourceWidth} * kSourceHeight * 4, 128);
    const u64 address = rig.Buffer(grey);
    p.AddVideoOutAddress(address);
    const BufferAttributeGroup group = Rig::Group(PixelFormat::A8R8G8B8Srgb, kSourceWidth, kSourceHeight);

    p.SetExpectedGameSize(1920, 1080);
    Vulkan::Frame* frame = p.PrepareFrame(group, address);
    Fact("fsr_frame_1920", frame->width == 1920 && frame->height == 1080);
    Fact("fsr_sharpening", KwSettings::Get()->present_sharpening);
    Fact("fsr_flat_off", TexelsOff(rig.Texels(*frame), std::vector<u8>(std::size_t{1920} * 1080 * 4, 128), false, 2));
    rig.window->minimized = true;
    p.Present(frame, false);

    p.SetExpectedGameSize(1600, 900);
    Vulkan::Frame* second = p.PrepareFrame(group, address);
    Fact("fsr_frame_1600", second->width == 1600 && second->height == 900);
    Fact("fsr_second_sharpening", KwSettings::Get()->present_sharpening);
    Fact("fsr_second_flat_off",
         TexelsOff(rig.Texels(*second), std::vector<u8>(std::size_t{1600} * 900 * 4, 128), false, 2));
    p.Present(second, false);

    // At the source's own size the sharpening writes the frame itself.
    p.SetExpectedGameSize(kSourceWidth, kSourceHeight);
    Vulkan::Frame* same = p.PrepareFrame(group, address);
    Fact("fsr_same_size", same->width == kSourceWidth && same->height == kSourceHeight);
    Fact("fsr_same_storage", same->storage);
    Fact("fsr_same_sharpening", KwSettings::Get()->present_sharpening);
    Fact("fsr_same_flat_off", TexelsOff(rig.Texels(*same), grey, false, 2));
    p.Present(same, false);
    rig.window->minimized = false;
    p.DrawScheduler().Finish();
    return 0;
}

// Flips: texel-exact preparation and presentation, the clean fast path,
// CPU writes, formats, a bad address, blank and last frames, the queue limit
// and the skipped presentations.
int Flip(SDL_Window* sdl_window) {
    Rig rig(sdl_window);
    Vulkan::Presenter& p = *rig.presenter;
    VideoCore::TextureCache& cache = *p.GetTextureCache();
    Fact("last_before_any", p.PrepareLastFrame() == nullptr);
    p.SetExpectedGameSize(kWindowWidth, kWindowHeight);
    KwSettings::Get()->frames_queued = 0;

    const std::vector<u8> pattern = Pattern(1);
    const u64 address = rig.Buffer(pattern);
    p.AddVideoOutAddress(address);
    const BufferAttributeGroup bgra = Group(PixelFormat::A8R8G8B8Srgb);
    Vulkan::Frame* frame = p.PrepareFrame(bgra, address);
    Fact("frame_size", frame->width == kWidth && frame->height == kHeight);
    const std::vector<u8> texels = rig.Texels(*frame);
    Fact("flip_texels_off", TexelsOff(texels, pattern));
    Fact("flip_trace_id", frame->trace_id);
    Fact("source_status", KwSettings::Get()->present_source_width == kWidth &&
                              KwSettings::Get()->present_frame_height == kHeight);
    Fact("sharpening_status", KwSettings::Get()->present_sharpening);

    // In the window: the frame at its own size in the middle, 15 black rows
    // above and below.
    p.Present(frame, false);
    Fact("present_done", rig.PresentDone(*frame));
    Fact("presented_is_last", p.LastFrame() == frame);
    Fact("presented_free_once", rig.TimesFree(frame));
    std::vector<u8> screen(std::size_t{kWindowWidth} * kWindowHeight * 4, 0);
    for (std::size_t i = 3; i < screen.size(); i += 4) {
        screen[i] = 255;
    }
    for (u32 y = 0; y < kHeight; ++y) {
        for (u32 x = 0; x < kWidth; ++x) {
            const u8* t = texels.data() + (y * kWidth + x) * 4;
            std::copy_n(t, 3, screen.data() + ((y + 15) * kWindowWidth + x) * 4);
        }
    }
    Fact("window_size", rig.driver.presented_extent == vk::Extent2D{kWindowWidth, kWindowHeight});
    Fact("window_off", TexelsOff(rig.driver.presented, screen, false, 0));

    // The same buffer again is clean and current: no locked preparation.
    const u64 locked = cache.LockedPreparations();
    p.Present(p.PrepareFrame(bgra, address), false);
    Fact("clean_flip_locked", cache.LockedPreparations() - locked);
    runtime_disabled_optimizations |= VideoCore::TextureCache::kDisableCurrentFastPathBit;
    p.Present(p.PrepareFrame(bgra, address), false);
    runtime_disabled_optimizations = 0;
    Fact("fast_path_off_locked", cache.LockedPreparations() - locked);

    // A CPU write shows in the next flip.
    const std::vector<u8> rewritten = Pattern(77);
    rig.Rewrite(address, rewritten);
    frame = p.PrepareFrame(bgra, address);
    Fact("rewrite_texels_off", TexelsOff(rig.Texels(*frame), rewritten));
    p.Present(frame, false);

    // The other eight-bit order, and both ten-bit formats: sRGB input comes
    // out as it went in, linear input gets the sRGB curve.
    const u64 rgba_address = rig.Buffer(pattern);
    frame = p.PrepareFrame(Group(PixelFormat::A8B8G8R8Srgb), rgba_address);
    Fact("rgba_texels_off", TexelsOff(rig.Texels(*frame), pattern, true));
    p.Present(frame, false);
    const u32 packed = 512u << 20 | 100u << 10 | 1023u | 3u << 30; // R 512, G 100, B 1023
    std::vector<u8> ten(kBytes);
    for (u32 i = 0; i < kWidth * kHeight; ++i) {
        std::memcpy(ten.data() + i * 4, &packed, 4);
    }
    const u64 ten_address = rig.Buffer(ten);
    const auto encode = [](f64 x) {
        const f64 y = x < 0.0031308 ? x * 12.92 : 1.055 * std::pow(x, 1.0 / 2.4) - 0.055;
        return static_cast<u8>(std::lround(y * 255.0));
    };
    for (const auto& [name, format, bgr] :
         {std::tuple{"ten_srgb_off", PixelFormat::A2R10G10B10Srgb,
                     std::vector<u8>{255, static_cast<u8>(std::lround(100 * 255.0 / 1023)),
                                     static_cast<u8>(std::lround(512 * 255.0 / 1023)), 255}},
          std::tuple{"ten_linear_off", PixelFormat::A2R10G10B10,
                     std::vector<u8>{255, encode(100 / 1023.0), encode(512 / 1023.0), 255}},
          std::tuple{"ten_pq_off", PixelFormat::A2R10G10B10Bt2020Pq,
                     std::vector<u8>{255, encode(100 / 1023.0), encode(512 / 1023.0), 255}}}) {
        std::vector<u8> want(kBytes);
        for (u32 i = 0; i < kWidth * kHeight; ++i) {
            std::copy(bgr.begin(), bgr.end(), want.begin() + i * 4);
        }
        frame = p.PrepareFrame(Group(format), ten_address);
        Fact(name, TexelsOff(rig.Texels(*frame), want));
        p.Present(frame, false);
    }

    // Address 0 has no image: a blank frame, and an error.
    frame = p.PrepareFrame(bgra, 0);
    Fact("zero_address_blank", frame != nullptr && AllZero(rig.Texels(*frame)));
    p.Present(frame, false);

    // The frames-queued limit: with 1 the second preparation waits for the
    // first's work.
    KwSettings::Get()->frames_queued = 1;
    Vulkan::Frame* a = p.PrepareFrame(bgra, address);
    const u64 a_tick = a->ready_tick;
    Vulkan::Frame* b = p.PrepareFrame(bgra, address);
    Fact("queued_one_ticks", p.InFlightTicks().size());
    Fact("queued_one_waited", p.DrawScheduler().GetMasterSemaphore().IsCompleted(a_tick));
    p.Present(a, false);
    p.Present(b, false);
    KwSettings::Get()->frames_queued = 0;
    p.Present(p.PrepareFrame(bgra, address), false);
    Fact("queued_zero_ticks", p.InFlightTicks().size());

    // Blank frames on either scheduler: cleared to zero.
    for (const bool present_thread : {false, true}) {
        frame = p.PrepareBlankFrame(present_thread);
        Fact(present_thread ? "blank_present_thread" : "blank_draw_thread",
             frame->trace_id == 0 && AllZero(rig.Texels(*frame)));
        p.Present(frame, false);
    }

    // The last frame again: out of the free queue while it is redrawn,
    // back once after its presentation.
    frame = p.PrepareFrame(bgra, address);
    p.Present(frame, false);
    Vulkan::Frame* last = p.PrepareLastFrame();
    Fact("last_is_last", last == frame);
    Fact("last_taken_out", rig.TimesFree(last));
    Fact("last_again_null", p.PrepareLastFrame() == nullptr);
    p.Present(last, true);
    Fact("last_presented_done", rig.PresentDone(*last));
    Fact("last_free_once", rig.TimesFree(last));

    // Minimised or without size: nothing drawn, the fence untouched, the
    // frame handed back.
    for (const char* name : {"minimised", "zero_width"}) {
        if (std::string(name) == "minimised") {
            rig.window->minimized = true;
        } else {
            rig.window->width = 0;
        }
        const u32 presents = rig.driver.presents;
        frame = p.PrepareFrame(bgra, address);
        p.DrawScheduler().Finish();
        p.Present(frame, false);
        Fact((std::string(name) + "_skipped").c_str(), rig.driver.presents == presents &&
                                                           rig.FenceSignalled(*frame) && rig.TimesFree(frame) == 1 &&
                                                           p.LastFrame() == frame);
        rig.window->minimized = false;
        rig.window->width = kWindowWidth;
    }
    // Two failed acquisitions skip the frame; one is retried.
    for (const u32 failures : {2u, 1u}) {
        rig.driver.failing_acquires = failures;
        const u32 presents = rig.driver.presents;
        frame = p.PrepareFrame(bgra, address);
        p.DrawScheduler().Finish();
        p.Present(frame, false);
        p.PresentScheduler().Finish();
        Fact(failures == 2 ? "two_failures_presents" : "one_failure_presents", rig.driver.presents - presents);
        Fact(failures == 2 ? "two_failures_free" : "one_failure_free", rig.TimesFree(frame));
    }
    return 0;
}

// The present trace: one sample record per traced frame, and the trace
// lines of a presentation and a redraw.
int Trace(SDL_Window* sdl_window) {
    Rig rig(sdl_window);
    Vulkan::Presenter& p = *rig.presenter;
    p.SetExpectedGameSize(kWindowWidth, kWindowHeight);
    const u64 address = rig.Buffer(Pattern(3));
    Vulkan::Frame* frame = p.PrepareFrame(Group(PixelFormat::A8R8G8B8Srgb), address);
    Fact("trace_id", frame->trace_id);
    p.Present(frame, false);
    Vulkan::Frame* last = p.PrepareLastFrame();
    p.Present(last, true);
    Fact("redraw_keeps_id", last->trace_id);
    p.Present(p.PrepareBlankFrame(true), false);
    // The samples are written on the scheduler's priority thread.
    Fact("trace_drained", Rig::DrainPriority(p.DrawScheduler()));
    const std::string path = std::getenv("KW_PRESENT_TRACE");
    std::error_code ec;
    const std::uintmax_t bytes = std::filesystem::file_size(path, ec);
    Fact("trace_bytes", ec ? 0 : bytes);
    std::ifstream in(path, std::ios::binary);
    u64 sequence = 0;
    u32 texel_bytes = 0;
    in.read(reinterpret_cast<char*>(&sequence), 8);
    in.seekg(16);
    in.read(reinterpret_cast<char*>(&texel_bytes), 4);
    Fact("trace_sequence", sequence);
    Fact("trace_texel_bytes", texel_bytes);
    // Sample 0 lies at (1, 1) of the frame: (1 * 160) / 96, (1 * 90) / 54.
    const std::vector<u8> texels = rig.Texels(*frame);
    u8 sample[4];
    in.seekg(20);
    in.read(reinterpret_cast<char*>(sample), 4);
    Fact("trace_first_sample", std::memcmp(sample, texels.data() + (1 * kWidth + 1) * 4, 4) == 0);
    return 0;
}

std::vector<std::string> DumpFiles(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        files.push_back(entry.path().filename().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<u8> ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void Touch(const std::string& path) { std::ofstream{path}; }

// Raw dumps: requested by the trigger file, of the display buffer and the
// output; only the output of the upscaler's source.
int Dump(SDL_Window* sdl_window) {
    Rig rig(sdl_window);
    Vulkan::Presenter& p = *rig.presenter;
    p.SetExpectedGameSize(kWindowWidth, kWindowHeight);
    const std::string dir = std::getenv("KW_DUMP_DIR");
    const std::string trigger = std::getenv("KW_FRAME_DUMP_TRIGGER");
    const std::vector<u8> pattern = Pattern(9);
    const u64 address = rig.Buffer(pattern);
    const BufferAttributeGroup group = Group(PixelFormat::A8R8G8B8Srgb);

    Touch(trigger);
    Vulkan::Frame* frame = p.PrepareFrame(group, address);
    const std::vector<u8> output = rig.Texels(*frame);
    p.Present(frame, false);
    p.Present(p.PrepareFrame(group, address), false);
    Fact("trigger_consumed", !std::filesystem::exists(trigger));
    Rig::DrainPriority(p.DrawScheduler());
    std::vector<std::string> files = DumpFiles(dir);
    Fact("dump_files", files.size());
    Fact("display_named", files.size() == 2 && files[0] == "display_000_160x90.raw");
    Fact("output_named", files.size() == 2 && files[1] == "output_000_160x90.raw");
    Fact("display_is_guest", ReadWhole(dir + "/display_000_160x90.raw") == pattern);
    Fact("output_is_frame", ReadWhole(dir + "/output_000_160x90.raw") == output);

    // The upscaler's output stands for the display buffer: no display dump.
    const kwtest::OwnedImage upscaled(p.GetInstance(), vk::Format::eB8G8R8A8Unorm, kWidth, kHeight,
                                      vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                                          vk::ImageUsageFlagBits::eColorAttachment);
    kwtest::Upload(p.GetInstance(), *rig.scheduler, upscaled, Pattern(20), vk::ImageLayout::eGeneral);
    u32 overrides = 0;
    kwtest::ScriptedUpscaler& upscaler = kwtest::Scripted(p.GetRasterizer().GetTemporalUpscaler());
    upscaler.script.display_override = [&](u64 at, Vulkan::TemporalUpscaler::Display& d) {
        if (at != address) {
            return false;
        }
        ++overrides;
        d.image = upscaled.image;
        d.extent = vk::Extent2D{kWidth, kHeight};
        d.format = upscaled.format;
        return true;
    };
    Touch(trigger);
    frame = p.PrepareFrame(group, address);
    // The upscaler's image is read as the display buffer's format (sRGB).
    Fact("upscaled_texels_off", TexelsOff(rig.Texels(*frame), Pattern(20)));
    p.Present(frame, false);
    Rig::DrainPriority(p.DrawScheduler());
    files = DumpFiles(dir);
    Fact("upscaled_overrides", overrides);
    Fact("upscaled_dump_files", files.size());
    Fact("upscaled_output_only", files.size() == 3 && files[2] == "output_001_160x90.raw");
    // Put back to the general layout the preparation found it in.
    {
        const vk::CommandBuffer cmdbuf = rig.scheduler->CommandBuffer();
        kwtest::Barrier(cmdbuf, upscaled.image, vk::ImageLayout::eShaderReadOnlyOptimal, vk::ImageLayout::eGeneral);
        rig.scheduler->Finish();
    }
    upscaler.script.display_override = nullptr;

    // A current render-scaled proxy of the display image is the source, at
    // its own size; its dump reads it in the general layout.
    constexpr u32 kProxyWidth = 80;
    constexpr u32 kProxyHeight = 45;
    // Viewed as the display buffer's format is (sRGB).
    const kwtest::OwnedImage proxy(p.GetInstance(), vk::Format::eB8G8R8A8Srgb, kProxyWidth, kProxyHeight,
                                   vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst |
                                       vk::ImageUsageFlagBits::eTransferSrc);
    std::vector<u8> proxy_texels(std::size_t{kProxyWidth} * kProxyHeight * 4);
    for (std::size_t i = 0; i < proxy_texels.size(); i += 4) {
        proxy_texels[i] = 200;
        proxy_texels[i + 1] = 90;
        proxy_texels[i + 2] = 30;
        proxy_texels[i + 3] = 255;
    }
    kwtest::Upload(p.GetInstance(), *rig.scheduler, proxy, proxy_texels, vk::ImageLayout::eShaderReadOnlyOptimal);
    kwtest::ScriptedSceneTargets& scene = kwtest::Scripted(p.GetRasterizer().GetSceneTargets());
    scene.locked = true;
    scene.script.proxy_current = [](Common::SlotId, const VideoCore::SubresourceRange&) { return true; };
    scene.script.proxy_size = [](const VideoCore::ImageInfo&, u32) {
        return Vulkan::SceneTargets::Size{kProxyWidth, kProxyHeight};
    };
    scene.script.read = [&](Common::SlotId, const VideoCore::ImageViewInfo&, vk::PipelineStageFlags2,
                            vk::AccessFlags2) {
        kwtest::Barrier(p.DrawScheduler().CommandBuffer(), proxy.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                        vk::ImageLayout::eGeneral);
        return proxy.image;
    };
    bool read_for_dump = false;
    scene.script.sample_proxy = [&](Common::SlotId, const VideoCore::ImageViewInfo&) {
        read_for_dump = true;
        kwtest::Barrier(p.DrawScheduler().CommandBuffer(), proxy.image, vk::ImageLayout::eGeneral,
                        vk::ImageLayout::eShaderReadOnlyOptimal);
        return kwtest::ScriptedSceneTargets::Target{proxy.view, vk::ImageLayout::eShaderReadOnlyOptimal};
    };
    Touch(trigger);
    frame = p.PrepareFrame(group, address);
    Fact("proxy_source_width", KwSettings::Get()->present_source_width);
    std::vector<u8> proxy_frame(kBytes);
    for (std::size_t i = 0; i < proxy_frame.size(); i += 4) {
        std::copy_n(proxy_texels.begin(), 4, proxy_frame.begin() + i);
    }
    Fact("proxy_texels_off", TexelsOff(rig.Texels(*frame), proxy_frame));
    p.Present(frame, false);
    Rig::DrainPriority(p.DrawScheduler());
    files = DumpFiles(dir);
    Fact("proxy_sampled", read_for_dump);
    Fact("proxy_dump_files", files.size());
    Fact("proxy_display_is_proxy", ReadWhole(dir + "/display_002_80x45.raw") == proxy_texels);
    Fact("proxy_output_named", std::filesystem::exists(dir + "/output_002_160x90.raw"));
    scene.locked = false;
    scene.script = {};

    // A folder that does not exist: nothing written, the frame still shown.
    setenv("KW_DUMP_DIR", (dir + "/missing").c_str(), 1);
    Touch(trigger);
    frame = p.PrepareFrame(group, address);
    Fact("missing_dir_frame_off", TexelsOff(rig.Texels(*frame), pattern));
    p.Present(frame, false);
    Fact("missing_dir_drained", Rig::DrainPriority(p.DrawScheduler()));
    Fact("missing_dir_absent", !std::filesystem::exists(dir + "/missing"));
    return 0;
}

// Game-only screenshots: requests pile up until a presentation takes one
// PNG of the frame.
int Screenshot(SDL_Window* sdl_window) {
    Rig rig(sdl_window);
    Vulkan::Presenter& p = *rig.presenter;
    p.SetExpectedGameSize(kWindowWidth, kWindowHeight);
    const u64 address = rig.Buffer(Pattern(5));
    const BufferAttributeGroup group = Group(PixelFormat::A8R8G8B8Srgb);
    const std::string dir = std::string(std::getenv("KW_GPU_USER_DIR")) + "/screenshots";

    // A skipped presentation consumes nothing.
    for (int i = 0; i < 3; ++i) {
        VideoCore::RequestScreenshot(1);
    }
    rig.window->minimized = true;
    p.Present(p.PrepareFrame(group, address), false);
    rig.window->minimized = false;
    Vulkan::Frame* frame = p.PrepareFrame(group, address);
    const std::vector<u8> texels = rig.Texels(*frame);
    const u32 presents = rig.driver.presents;
    p.Present(frame, false);
    Fact("screenshot_presented", rig.driver.presents - presents);
    // Later presentations take no more.
    p.Present(p.PrepareFrame(group, address), false);
    Fact("screenshot_drained", Rig::DrainPriority(p.PresentScheduler()));
    if (!std::filesystem::is_directory(dir)) {
        return 0;
    }
    const std::vector<std::string> files = DumpFiles(dir);
    Fact("screenshots", files.size());
    if (files.size() != 1) {
        return 0;
    }
    std::printf("screenshot_name %s\n", files[0].c_str());
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    std::vector<u8> decoded;
    if (png_image_begin_read_from_file(&image, (dir + "/" + files[0]).c_str())) {
        image.format = PNG_FORMAT_BGRA;
        decoded.resize(PNG_IMAGE_SIZE(image));
        png_image_finish_read(&image, nullptr, decoded.data(), 0, nullptr);
    }
    Fact("screenshot_size", image.width == kWidth && image.height == kHeight);
    Fact("screenshot_off", TexelsOff(decoded, texels, false, 0));
    return 0;
}

// The pipeline cache's start-up with the switches the scenario names.
int Startup(SDL_Window* sdl_window, const std::string& mode) {
    Vulkan::PresenterParts parts{};
    Vulkan::StartupSwitches switches{};
    if (mode == "on-demand") {
        switches.pipeline_binaries = "1";
        switches.binary_key_size = 32;
    } else if (mode == "background") {
        switches.pipeline_binaries = "0";
    } else {
        switches.pipeline_binaries = "0";
        switches.background_warmup = "0";
    }
    parts.startup_switches = switches;
    Rig rig(sdl_window, std::move(parts));
    Fact("road", static_cast<u32>(rig.presenter->StartupRoad().value_or(Vulkan::StartupMode{99})));
    // The blocking road shows its loading frame before returning.
    Fact("loading_presents", rig.driver.presents);
    // A loading frame is black (the overlay draws nothing here).
    rig.presenter->PresentLoadingFrame();
    std::vector<u8> black(std::size_t{kWindowWidth} * kWindowHeight * 4, 0);
    Fact("loading_frame_off", TexelsOff(rig.driver.presented, black, false, 0));
    return 0;
}

// Texels of the window's centre (a quarter of each side around it) with a
// channel above 32: the loading screen's text over black.
u32 CentreLit(const std::vector<u8>& presented) {
    u32 lit = 0;
    for (s32 y = kWindowHeight / 4; y < kWindowHeight * 3 / 4; ++y) {
        for (s32 x = kWindowWidth / 4; x < kWindowWidth * 3 / 4; ++x) {
            const u8* t = presented.data() + (std::size_t(y) * kWindowWidth + x) * 4;
            lit += t[0] > 32 || t[1] > 32 || t[2] > 32;
        }
    }
    return lit;
}

// The first loading frame a process presents shows the loading screen: the
// presenter is built on the background road, which presents none, and the
// window's first loading frame is read back from the swapchain.
int Loading(SDL_Window* sdl_window) {
    Vulkan::PresenterParts parts{};
    Vulkan::StartupSwitches switches{};
    switches.pipeline_binaries = "0";
    parts.startup_switches = switches;
    Rig rig(sdl_window, std::move(parts));
    Fact("presents_before", rig.driver.presents);
    KwOverlay::SetLoading(true, 0, 0);
    rig.presenter->PresentLoadingFrame();
    Fact("first_loading_frame_lit", CentreLit(rig.driver.presented) > 40);
    KwOverlay::SetLoading(true, 40, 200);
    rig.presenter->PresentLoadingFrame();
    Fact("progress_frame_lit", CentreLit(rig.driver.presented) > 40);
    KwOverlay::SetLoading(false, 0, 0);
    rig.presenter->PresentLoadingFrame();
    Fact("after_loading_lit", CentreLit(rig.driver.presented));
    return 0;
}

// The performance line's figures while frames are prepared and presented,
// and the GPU's load once nothing is drawn any more.
int Perf(SDL_Window* sdl_window) {
    Rig rig(sdl_window);
    Vulkan::Presenter& p = *rig.presenter;
    p.SetExpectedGameSize(kWindowWidth, kWindowHeight);
    KwSettings::Get()->frames_queued = 0;
    const u64 address = rig.Buffer(Pattern(3));
    p.AddVideoOutAddress(address);
    const BufferAttributeGroup group = Group(PixelFormat::A8R8G8B8Srgb);
    KwPerfStats::StartSampler(p.GetInstance().GetProperties().deviceName.data());
    const auto busy_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < busy_until) {
        p.Present(p.PrepareFrame(group, address), false);
    }
    const KwPerfStats::Sample busy = KwPerfStats::Latest();
    std::printf("perf_text %s\n", KwPerfStats::Format(busy, 0x78, true).c_str());
    Fact("gpu_load_measured", busy.gpu_load > 0 && busy.gpu_load <= 100);
    Fact("cpu_load_measured", busy.cpu_load > 0 && busy.cpu_load <= 100);
    Fact("ram_measured", busy.ram_used_gb > 0 && busy.ram_total_gb > busy.ram_used_gb);
    Fact("vram_measured", busy.vram_used_gb > 0 && busy.vram_total_gb >= busy.vram_used_gb);
    Fact("no_na", KwPerfStats::Format(busy, 0x78, true).find("n/a") == std::string::npos);
    p.DrawScheduler().Finish();
    p.PresentScheduler().Finish();
    // Two whole windows of the sampler without GPU work.
    const u64 idle_from = KwPerfStats::SampleNumber() + 1;
    while (KwPerfStats::SampleNumber() < idle_from + 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const KwPerfStats::Sample idle = KwPerfStats::Latest();
    std::printf("idle_gpu_load %.1f\n", idle.gpu_load);
    Fact("idle_gpu_low", idle.gpu_load >= 0 && idle.gpu_load < 5);
    return 0;
}

// A flip of a format video out does not know stops the process.
int UnknownFormat(SDL_Window* sdl_window) {
    Rig rig(sdl_window);
    const u64 address = rig.Buffer(Pattern(0));
    rig.presenter->PrepareFrame(Group(PixelFormat::A16R16G16B16Float), address);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    Common::ElfInfo& elf = *Common::Singleton<Common::ElfInfo>::Instance();
    elf.initialized = true;
    const char* serial = std::getenv("PROBE_SERIAL");
    elf.game_serial = serial ? serial : "PRESENT01";
    if (!SDL_Init(SDL_INIT_VIDEO)) {
        std::printf("no video: %s\n", SDL_GetError());
        return 3;
    }
    SDL_Window* window = SDL_CreateWindow("presenter probe", kWindowWidth, kWindowHeight, SDL_WINDOW_VULKAN);
    if (!window) {
        std::printf("no window: %s\n", SDL_GetError());
        return 3;
    }
    SDL_SyncWindow(window);
    int status = 2;
    if (command == "pool") {
        status = Pool(window);
    } else if (command == "sharpen") {
        status = Sharpen(window);
    } else if (command == "flip") {
        status = Flip(window);
    } else if (command == "trace") {
        status = Trace(window);
    } else if (command == "dump") {
        status = Dump(window);
    } else if (command == "screenshot") {
        status = Screenshot(window);
    } else if (command == "screenshot-blocked") {
        // A file where the screenshots folder belongs (the library makes the
        // folders when the table is first read).
        const std::string folder = Common::FS::GetUserPathString(Common::FS::PathType::Screenshots);
        std::filesystem::remove(folder);
        Touch(folder);
        status = Screenshot(window);
    } else if (command.starts_with("startup-")) {
        status = Startup(window, command.substr(8));
    } else if (command == "loading") {
        status = Loading(window);
    } else if (command == "perf") {
        status = Perf(window);
    } else if (command == "unknown-format") {
        status = UnknownFormat(window);
    }
    std::fflush(stdout);
    SDL_DestroyWindow(window);
    SDL_Quit();
    return status;
}
