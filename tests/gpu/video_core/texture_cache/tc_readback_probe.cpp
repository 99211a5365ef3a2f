// Deferred readbacks, diagnostic dumps and image statistics of the texture
// cache on the device, one fresh process per scenario. The environment of
// each scenario is set by the test. Prints one "name value" line per fact.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime_interface.h"
#include "tc_cache_fakes.h"
#include "tc_probe_main.h"

namespace {

using tctest::CountingWatcher;
using tctest::Fact;
using tctest::GuestWindow;
using tctest::RecordingRuntime;
using tctest::Rgba8;
using namespace VideoCore;
using Binding = TextureCache::BindingType;

// Base address of the guest window; the images in this probe are placed at it or at whole-MiB
// steps above it, so they do not overlap unless a scenario wants them to.
constexpr u64 kBase = GuestWindow::kBase;
constexpr u64 kMiB = u64{1} << 20;

// The cache over a guest window large enough for 65 MiB of copies.
struct Rig {
    explicit Rig(const Vulkan::Instance& instance)
        : guest{u64{128} << 20}, scheduler{instance, false}, cache{instance, scheduler, &runtime, &watcher} {
        cache.SetReadbackLinearImages(true);
    }
    // A render target marked for download with contents only on the GPU.
    Common::SlotId Target(u64 address, u32 width, u32 height) {
        // Two lookups are needed: FindImage yields the image, and FindRenderTarget then binds that
        // same image as a target. Nothing is drawn here, so the dirty bits are cleared by hand in
        // place of a real draw.
        auto desc = Rgba8(address, width, height);
        desc.type = Binding::RenderTarget;
        const Common::SlotId id = cache.FindImage(desc, false);
        cache.FindRenderTarget(id, desc);
        cache.GetImage(id).flags &= ~kDirtyBits;
        return id;
    }
    // The order of these members matters. The cache is built last, from the scheduler and the
    // addresses of the runtime and the watcher, and is destroyed first, so what it was given
    // outlives it.
    GuestWindow guest;
    CountingWatcher watcher;
    RecordingRuntime runtime;
    Vulkan::Scheduler scheduler;
    TextureCache cache;
};

int Deferred(const Vulkan::Instance& instance) {
    Rig rig{instance};
    Fact("deferred", rig.cache.DeferredReadback());
    // Brings the scheduler to tick 10 or later before the copy is recorded. The loop relies on
    // each flush moving the tick forward; if one did not, it would never end.
    while (rig.scheduler.CurrentTick() < 10) {
        rig.scheduler.Flush();
    }
    rig.Target(kBase, 2048, 1024); // 8 MiB
    rig.cache.ProcessDownloadImages();
    Fact("queued", rig.cache.QueuedReadbacks());
    Fact("pending_mib", rig.cache.PendingReadbackBytes() >> 20);
    // Probes the last byte of the 8 MiB copy, so the fact covers the far end of the range and not
    // just its first page.
    Fact("read_watched", rig.watcher.ReadCount(kBase + 8 * kMiB - 1));
    Fact("hold", rig.runtime.last_hold);
    // Read before and after the resolve: the two values show whether the pixels reach guest memory
    // when the copy is queued or when somebody asks for them.
    Fact("guest_before", *rig.guest.At(kBase));
    // A guest thread's read: the wait runs on the command-processor thread.
    u32 handed_off = 0;
    // The runner joins its thread before it returns, so the caller continues only once the job is
    // done. The count is raised on the calling thread, outside the job.
    rig.cache.SetGpuThreadRunner([&](std::function<void()> job) {
        ++handed_off;
        std::thread gpu_thread{job};
        gpu_thread.join();
    });
    // A read of one byte at the start of the range. The facts after it look at both ends of the 8
    // MiB, to show that the whole copy is completed and not just the page that was touched.
    Fact("resolve_waited", rig.cache.ResolveReadbacks(kBase, 1, false, ReadbackSource::CpuRead));
    Fact("handed_off", handed_off);
    Fact("guest_after", *rig.guest.At(kBase));
    Fact("guest_last_after", *rig.guest.At(kBase + 8 * kMiB - 1));
    Fact("read_unwatched", rig.watcher.ReadCount(kBase) == 0 && rig.watcher.ReadCount(kBase + 8 * kMiB - 1) == 0);
    // The same read once more, to show whether the first resolve left anything to wait for.
    Fact("resolve_again", rig.cache.ResolveReadbacks(kBase, 1, false, ReadbackSource::CpuRead));
    Fact("queue_empty", rig.cache.QueuedReadbacks() == 0);
    Fact("released", rig.runtime.released);
    return 0;
}

int Budget(const Vulkan::Instance& instance) {
    Rig rig{instance};
    // Each target takes 512 * 512 * 4 bytes, exactly 1 MiB, so the 65 of them lie back to back
    // without overlap. They are all handed over by the single ProcessDownloadImages call below.
    for (u32 i = 0; i < 65; ++i) {
        rig.Target(kBase + i * kMiB, 512, 512);
    }
    rig.cache.ProcessDownloadImages();
    // A snapshot taken right after that call and before any resolve, so waits counted here come
    // from queueing alone.
    const TextureCache::ReadbackCounters counters = rig.cache.GetReadbackCounters();
    Fact("budget_waits", counters.waits);
    Fact("budget_queued", counters.queued);
    Fact("budget_completed", counters.completed);
    Fact("budget_left", rig.cache.QueuedReadbacks());
    return 0;
}

int Huge(const Vulkan::Instance& instance) {
    Rig rig{instance};
    // One image larger than the 65 MiB that Budget spreads over many, yet still inside the 128 MiB
    // guest window.
    rig.Target(kBase, 4096, 5120); // 80 MiB
    rig.cache.ProcessDownloadImages();
    Fact("huge_queued", rig.cache.QueuedReadbacks());
    Fact("huge_written", rig.runtime.written.size());
    Fact("huge_waits", rig.cache.GetReadbackCounters().waits);
    return 0;
}

int Unmap(const Vulkan::Instance& instance) {
    Rig rig{instance};
    rig.Target(kBase, 64, 64);
    rig.cache.ProcessDownloadImages();
    // Unmaps exactly the 16384 bytes of the target while its copy is still pending; the scheduler
    // is finished only afterwards.
    rig.cache.UnmapMemory(kBase, 64 * 64 * 4);
    Fact("canceled", rig.cache.GetReadbackCounters().canceled);
    // The GPU has to be done before the second pass can retire the copy. The facts below are read
    // after that, so a canceled copy that still wrote to the guest would show up in them.
    rig.scheduler.Finish();
    rig.cache.ProcessDownloadImages(); // retires
    Fact("unmap_written", rig.runtime.written.size());
    Fact("unmap_guest", *rig.guest.At(kBase));
    Fact("unmap_released", rig.runtime.released);
    Fact("unmap_queue_empty", rig.cache.QueuedReadbacks() == 0);
    Fact("unmap_watchers_zero", rig.watcher.AllZero());
    return 0;
}

int Stale(const Vulkan::Instance& instance) {
    Rig rig{instance};
    Fact("stale", rig.cache.StaleReadback());
    // 60x60 RGBA8 ends inside its last page; 180x180 is above the 64 KiB of
    // the byte rule; a third small copy for the refresh rule.
    const u64 small = kBase;
    // The three targets lie 1 MiB apart, so a probe just past the end of one cannot touch a page
    // of another.
    const u64 large = kBase + kMiB;
    const u64 other = kBase + 2 * kMiB;
    rig.Target(small, 60, 60);
    rig.Target(large, 180, 180);
    rig.Target(other, 60, 60);
    rig.cache.ProcessDownloadImages();
    Fact("stale_read_watchers", rig.watcher.ReadCount(small));
    // The probes at end + 100 hit the last page of a copy but none of its bytes. The small copy
    // has 14400 bytes, so the access starts at 14500, below the page end at 16384; the large one
    // has 129600, so it starts at 129700, below 131072.
    const u64 small_end = small + 60 * 60 * 4;
    const u64 large_end = large + 180 * 180 * 4;
    const u64 other_end = other + 60 * 60 * 4;
    Fact("refresh_shared_page", rig.cache.ResolveReadbacks(other_end + 100, 4, true, ReadbackSource::ImageRefresh));
    Fact("exact_waits", rig.cache.GetReadbackCounters().exact_waits);
    Fact("write_small", rig.cache.ResolveReadbacks(small_end + 100, 4, false, ReadbackSource::CpuWrite));
    Fact("byte_rule", rig.cache.GetReadbackCounters().byte_rule);
    Fact("write_large", rig.cache.ResolveReadbacks(large_end + 100, 4, false, ReadbackSource::CpuWrite));
    // With bit 59 the refresh matches by page and waits.
    rig.Target(other, 60, 60);
    // Queues the target again, so that the same four bytes can be refreshed a second time with
    // just the bit changed. The bit lives in a global and is cleared straight after the call.
    rig.cache.ProcessDownloadImages();
    runtime_disabled_optimizations |= TextureCache::kDisableReadbackByteRuleBit;
    Fact("refresh_bit59", rig.cache.ResolveReadbacks(other_end + 100, 4, true, ReadbackSource::ImageRefresh));
    runtime_disabled_optimizations &= ~TextureCache::kDisableReadbackByteRuleBit;
    return 0;
}

// A display-buffer lookup that replaces an image with a pending copy leaves
// the copy queued instead of waiting on the scheduler from its thread.
int VideoOut(const Vulkan::Instance& instance) {
    Rig rig{instance};
    rig.Target(kBase, 64, 64);
    rig.cache.ProcessDownloadImages();
    // The second level keeps this request from matching the cached single-level image at the same
    // address.
    auto display = Rgba8(kBase, 64, 64, 2);
    display.type = Binding::VideoOut;
    rig.cache.FindImage(display, false);
    Fact("video_out_queued", rig.cache.QueuedReadbacks());
    // Waits and cancellations are read before Finish, so they reflect the lookup and not the
    // retirement that follows.
    Fact("video_out_waits", rig.cache.GetReadbackCounters().waits);
    Fact("video_out_canceled", rig.cache.GetReadbackCounters().canceled);
    rig.scheduler.Finish();
    rig.cache.ProcessDownloadImages();
    Fact("video_out_written", rig.runtime.written.size());
    return 0;
}

int Diag(const Vulkan::Instance& instance) {
    Rig rig{instance};
    auto desc = Rgba8(kBase, 100, 50);
    // The pitch exceeds the width: a padded row has 128 texels, a visible one 100. The level
    // layout and guest size are set to match, 25600 bytes against 20000 without padding, so the
    // file size tells which of the two was dumped.
    desc.info.pitch = 128;
    desc.info.mips_layout[0] = {128 * 50 * 4, 128, 50, 0};
    desc.info.guest_size = 128 * 50 * 4;
    const Common::SlotId id = rig.cache.FindImage(desc, false);
    rig.cache.DiagDumpImage(id, "scene");
    // The variable must be set, since a std::string cannot be built from a null pointer. Every
    // entry of the directory is printed, so it should hold nothing before the dump, and the order
    // of the entries is unspecified.
    const std::string dir = std::getenv("KW_DIAG_DIR");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::printf("file %s\n", entry.path().filename().c_str());
        Fact("file_size", std::filesystem::file_size(entry.path()));
    }
    Fact("staging_held", rig.runtime.last_hold);
    Fact("staging_released", rig.runtime.released);
    return 0;
}

int Stats(const Vulkan::Instance& instance) {
    tctest::CacheRig rig{instance};
    // Ten distinct creations, one of them twice; a partial-height view.
    for (u32 i = 0; i < 10; ++i) {
        // Heights run from 64 to 73, which makes each description different; even the tallest
        // takes 18688 bytes, well inside its 1 MiB step.
        rig.Find(Rgba8(kBase + i * kMiB, 64, 64 + i));
    }
    // Frees the first image, so the sampled request for the same address and size below cannot be
    // served by it.
    rig.cache.FreeImage(rig.Find(Rgba8(kBase, 64, 64)));
    auto sampled = Rgba8(kBase, 64, 64);
    sampled.texel_addressed = false;
    rig.Find(sampled);
    // Sixteen rows of the 65-row image created at this address in the loop, under another format
    // of the same texel size.
    auto view = Rgba8(kBase + kMiB, 64, 16);
    view.info.pixel_format = vk::Format::eR32Uint;
    rig.Find(view);
    Fact("creates", rig.cache.ImageCreates());
    Fact("partial_views", rig.cache.PartialHeightViews());
    std::fflush(stdout);
    {
        // The cache's mutex is held across both prints. The second call directly after the first
        // shows what printing leaves behind, as does the count read afterwards.
        std::scoped_lock lock{rig.cache.Mutex()};
        rig.cache.PrintImageCreates();
        rig.cache.PrintImageCreates();
    }
    std::fflush(stdout);
    Fact("creates_after", rig.cache.ImageCreates());
    return 0;
}

} // namespace

// Every scenario builds its own rig and drops it on return, before RunScenario destroys the
// device.
int main(int argc, char** argv) {
    return tctest::RunScenario(argc, argv,
                               {{"deferred", Deferred},
                                {"budget", Budget},
                                {"huge", Huge},
                                {"unmap", Unmap},
                                {"stale", Stale},
                                {"video-out", VideoOut},
                                {"diag", Diag},
                                {"stats", Stats}});
}
