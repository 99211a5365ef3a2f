// CPU and GPU-side write tracking, refresh, backing writes and aliases of
// the texture cache on the device, one fresh process per scenario. Prints
// one "name value" line per fact.
#include <atomic>
#include <barrier>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "runtime_interface.h"
#include "tc_cache_fakes.h"
#include "tc_probe_main.h"

namespace {

using tctest::CacheRig;
using tctest::Fact;
using tctest::GuestWindow;
using tctest::kGuestPage;
using tctest::Rgba8;
using namespace VideoCore;

constexpr u64 kBase = GuestWindow::kBase;

// The result is the mask of dirty bits still set, not a yes or no, so facts print raw bits. A flag
// outside kDirtyBits doesn't show in it.
u32 Dirty(const Image& image) {
    return image.flags & kDirtyBits;
}

// Watcher counts of the pages [first, first + count) as "a,b,c".
std::string Counts(CacheRig& rig, u64 first, u32 count) {
    // The page index steps by kGuestPage, so a caller passes the address of the first page and a
    // number of pages, not of bytes.
    std::string out;
    for (u32 i = 0; i < count; ++i) {
        out += (i ? "," : "") + std::to_string(rig.watcher.WriteCount(first + i * kGuestPage));
    }
    return out;
}

void FactText(const std::string& name, const std::string& text) {
    std::printf("%s %s\n", name.c_str(), text.c_str());
}

// Each step starts from the watch state the previous one left, so the steps can't be reordered.
// Writes go beside the image in its edge pages, then into the image itself, and the counts and
// flags are printed after each.
int HeadTail(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    // 16 KiB from 0x800 into page 1: pages 1 to 5 are watched.
    const u64 b = kBase + 0x1800;
    const Common::SlotId id = rig.Find(Rgba8(b, 64, 64));
    rig.cache.PrepareForUse(id);
    // Seven pages are printed, 0 to 6, so that the pages on either side of the watched 1 to 5 show
    // up as well.
    FactText("tracked_counts", Counts(rig, kBase, 7));
    // Offset 0x1000 lies in page 1 but 0x800 bytes before the image, which starts at 0x1800. The
    // write hits the head page and no byte of the image.
    rig.cache.InvalidateMemory(kBase + 0x1000, 1);
    const Image& image = rig.Get(id);
    FactText("head_counts", Counts(rig, kBase, 7));
    Fact("head_dirty", Dirty(image));
    Fact("head_track_begin", image.track_addr - kBase);
    // The same write again, now with the head page already released. A second decrement would show
    // as a difference between head_counts and head_again_counts.
    rig.cache.InvalidateMemory(kBase + 0x1000, 1);
    FactText("head_again_counts", Counts(rig, kBase, 7));
    Fact("head_again_dirty", Dirty(image));
    // A write into the image's bytes of the released page does not fault;
    // watching the head again notices it.
    rig.guest.At(b)[0] ^= 0xFF;
    // Taken right before the preparation, so that the difference counts the uploads of this one
    // call.
    const u32 uploads = rig.runtime.uploads;
    rig.cache.PrepareForUse(id);
    Fact("released_write_uploaded", rig.runtime.uploads - uploads);
    FactText("retracked_counts", Counts(rig, kBase, 7));

    // 4 KiB across pages 16 and 17: head then tail leaves nothing watched.
    const u64 b2 = kBase + 0x10800;
    const Common::SlotId two = rig.Find(Rgba8(b2, 32, 32));
    rig.cache.PrepareForUse(two);
    // The image spans 0x10800 to 0x11800. This write lies before it in page 16, the next one at
    // 0x11C00 lies after it in page 17, so neither touches image bytes although both hit its
    // pages.
    rig.cache.InvalidateMemory(kBase + 0x10000, 1);
    rig.cache.InvalidateMemory(kBase + 0x11C00, 4);
    const Image& second = rig.Get(two);
    Fact("both_released_dirty", Dirty(second));
    Fact("both_released_untracked", second.track_addr == 0 && second.track_addr_end == 0);
    FactText("both_released_counts", Counts(rig, kBase + 0x10000, 2));

    // A write covering image bytes: dirty and untracked.
    rig.cache.PrepareForUse(id);
    // Offset 0x3800 falls in page 3, which the image fills completely, unlike the edge pages 1 and
    // 5.
    rig.cache.InvalidateMemory(b + 0x2000, 8);
    Fact("covered_dirty", Dirty(image));
    Fact("covered_untracked", image.track_addr == 0 && image.track_addr_end == 0);
    // Both images lost their watches above. Preparing them again puts watches back, so that
    // counts_restored tests the unmapping and not an earlier release.
    rig.cache.PrepareForUse(id);
    rig.cache.PrepareForUse(two);
    rig.cache.UnmapMemory(kBase, 1 << 20);
    Fact("unmapped_live", rig.cache.IsLive(id));
    Fact("counts_restored", rig.watcher.AllZero());
    return 0;
}

// The modification stamp pairs move with every change the image does not
// hold yet and agree again once a preparation brought it up to date; an
// invalidation counts as pending while it runs, queued backing writes until
// they are applied.
int Stamps(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    // 16 KiB from 0x800 into page 1.
    const u64 b = kBase + 0x1800;
    const Common::SlotId id = rig.Find(Rgba8(b, 64, 64));
    rig.cache.PrepareForUse(id);
    const Image& image = rig.Get(id);
    Fact("prepared_current", rig.cache.StampsCurrent(image));
    Fact("idle_pending", rig.cache.HasPendingInvalidations());
    bool pending_inside = false;
    // The hook samples the pending state in the middle of the invalidation, which can't be seen
    // from before or after the call. pending_inside starts as false, so it also prints 0 if the
    // hook never ran.
    rig.watcher.on_remove = [&] { pending_inside = rig.cache.HasPendingInvalidations(); };
    rig.cache.InvalidateMemory(kBase + 0x1000, 1);
    // The hook refers to a local that is destroyed before rig. Emptying it keeps a later watch
    // removal, even one during the rig's teardown, from writing to a dead variable.
    rig.watcher.on_remove = {};
    Fact("pending_inside", pending_inside);
    Fact("pending_after", rig.cache.HasPendingInvalidations());
    Fact("head_dirty", Dirty(image));
    Fact("head_current", rig.cache.StampsCurrent(image));
    rig.cache.PrepareForUse(id);
    Fact("retracked_current", rig.cache.StampsCurrent(image));

    rig.cache.InvalidateMemoryFromGPU(b, 4);
    Fact("gpu_write_current", rig.cache.StampsCurrent(image));
    rig.cache.PrepareForUse(id);
    Fact("gpu_refreshed_current", rig.cache.StampsCurrent(image));

    // Queues the write without applying it. Nothing here calls ApplyBackingWrites as Backing does,
    // so the preparation that follows has to drain the queue itself.
    rig.cache.NoteBackingWrite(b, 4);
    Fact("backing_pending", rig.cache.HasPendingInvalidations());
    rig.cache.PrepareForUse(id);
    Fact("backing_applied_pending", rig.cache.HasPendingInvalidations());
    Fact("backing_refreshed_current", rig.cache.StampsCurrent(image));

    rig.cache.InvalidateMemory(b + 0x2000, 8);
    Fact("covered_current", rig.cache.StampsCurrent(image));
    rig.cache.PrepareForUse(id);
    Fact("covered_refreshed_current", rig.cache.StampsCurrent(image));
    rig.cache.UnmapMemory(kBase, 1 << 20);
    return 0;
}

// The image spans 0x20400 to 0x20C00, so its head and tail are the same page. Releasing that page
// for a write beside the image leaves nothing watched, and only a comparison of the contents can
// then tell whether the image changed.
int Inside(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    // 2 KiB inside page 32.
    const u64 b = kBase + 0x20400;
    const Common::SlotId id = rig.Find(Rgba8(b, 16, 32));
    rig.cache.PrepareForUse(id);
    const Image& image = rig.Get(id);
    const u32 first = rig.runtime.uploads;
    // This address is 0x400 bytes before the image but in its only page.
    rig.cache.InvalidateMemory(kBase + 0x20000, 8);
    Fact("elsewhere_flags", Dirty(image));
    Fact("elsewhere_untracked", image.track_addr == 0 && image.track_addr_end == 0);
    Fact("elsewhere_count", rig.watcher.WriteCount(b));
    rig.cache.PrepareForUse(id);
    Fact("unchanged_uploads", rig.runtime.uploads - first);
    Fact("unchanged_clean", Dirty(image));
    // While untracked after the next such write, the image's own bytes
    // change without a fault: the probe hash catches it.
    rig.cache.InvalidateMemory(kBase + 0x20000, 8);
    // Past the first 8 x 8 texels.
    std::memset(rig.guest.At(b + 1536), 0x5A, 64);
    rig.cache.PrepareForUse(id);
    // The count still starts from first, so the upload facts add up: unchanged_uploads,
    // changed_uploads and later_unchanged_uploads of 0, 1 and 1 mean that only the changed bytes
    // caused an upload.
    Fact("changed_uploads", rig.runtime.uploads - first);
    rig.cache.InvalidateMemory(kBase + 0x20000, 8);
    rig.cache.PrepareForUse(id);
    Fact("later_unchanged_uploads", rig.runtime.uploads - first);
    Fact("tracked_count", rig.watcher.WriteCount(b));
    rig.cache.UnmapMemory(b, 2048);
    Fact("counts_restored", rig.watcher.AllZero());
    return 0;
}

int GpuWrites(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const u64 b = kBase + 0x40000;
    const Common::SlotId id = rig.Find(Rgba8(b, 64, 64));
    rig.cache.PrepareForUse(id);
    // Both GPU writes hit image bytes; this one begins 4 bytes in, the next at the image's start
    // address. The offset write goes first, so that flags left by the other can't hide its result.
    rig.cache.InvalidateMemoryFromGPU(b + 4, 64);
    Fact("offset_write_flags", Dirty(rig.Get(id)));
    rig.cache.InvalidateMemoryFromGPU(b, 16);
    Fact("start_write_flags", Dirty(rig.Get(id)));
    // Checks that the watch still begins at b after a GPU write, where the CPU write into image
    // bytes in HeadTail is checked for a cleared track_addr.
    Fact("start_write_tracked", rig.Get(id).track_addr == b);

    // 64 KiB and 128 KiB at one address.
    const u64 c = kBase + 0x100000;
    const Common::SlotId small = rig.Find(Rgba8(c, 128, 128));
    const Common::SlotId large = rig.Find(Rgba8(c, 128, 256));
    // 128 x 128 x 4 bytes is 64 KiB and 128 x 256 x 4 is 128 KiB. The same start address with
    // another size must give a second slot, or the lookups below can't tell the images apart.
    Fact("two_images", small != large);
    Fact("exact_128k", rig.cache.FindImageFromRange(c, 128 << 10, false) == large);
    // Standard output may be buffered when it is not a terminal. Flushing puts the facts so far
    // out, so they survive if the process ends abnormally in the next lookup.
    std::fflush(stdout);
    Fact("none_96k", !rig.cache.FindImageFromRange(c, 96 << 10, false));
    Fact("gpu_only_none", !rig.cache.FindImageFromRange(c, 128 << 10, true));
    // Only the large image becomes GPU-modified and clean. The lookup below asks for 64 KiB, the
    // size of the small one, so returning large shows that the flag outweighs the size there.
    rig.Get(large).flags |= GpuModified;
    rig.Get(large).flags &= ~kDirtyBits;
    Fact("gpu_only_single", rig.cache.FindImageFromRange(c, 64 << 10, true) == large);
    // The address lies inside both images but is the start of neither.
    Fact("inside_none", !rig.cache.FindImageFromRange(c + 4096, 4096, false));
    return 0;
}

int Levels(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const u64 b = kBase + 0x200000;
    const Common::SlotId id = rig.Find(Rgba8(b, 64, 64, 3));
    rig.cache.PrepareForUse(id);
    Fact("first_levels", rig.runtime.last_levels.size());
    Image& image = rig.Get(id);
    // Set by hand, as no draw runs here. The image is then both GPU-modified and CPU-dirty at the
    // next preparation, with its guest bytes still as first uploaded.
    image.flags |= GpuModified;
    rig.cache.InvalidateMemory(b, 8);
    rig.cache.PrepareForUse(id);
    Fact("hashed_levels", rig.runtime.last_levels.size());
    const u32 before = rig.runtime.uploads;
    const ImageInfo::MipInfo& level2 = image.info.mips_layout[2];
    // The invalidation comes before the store, the order a faulting write has. Both address level
    // 2 through its layout offset, so the bytes of levels 0 and 1 stay the same.
    rig.cache.InvalidateMemory(b + level2.offset, 8);
    std::memset(rig.guest.At(b + level2.offset), 0x33, 16);
    rig.cache.PrepareForUse(id);
    Fact("rewrite_uploads", rig.runtime.uploads - before);
    Fact("rewrite_levels", rig.runtime.last_levels.size());
    // 99 stands in for an empty list, which must not be indexed, and can't be mistaken for one of
    // the levels 0 to 2.
    Fact("rewrite_level", rig.runtime.last_levels.empty() ? 99 : rig.runtime.last_levels[0]);
    // Dirty again with nothing changed: no upload, clean.
    rig.cache.InvalidateMemory(b, 8);
    rig.cache.PrepareForUse(id);
    // before is not sampled again, so no further upload means the same number as rewrite_uploads,
    // not 0.
    Fact("same_uploads", rig.runtime.uploads - before);
    Fact("same_clean", Dirty(image));

    auto msaa = Rgba8(kBase + 0x300000, 64, 64);
    msaa.info.num_fragments = 4;
    const Common::SlotId fragments = rig.Find(msaa);
    // Sampled before the first preparation, so fragment_uploads covers both preparations and the
    // invalidation between them.
    const u32 prior = rig.runtime.uploads;
    rig.cache.PrepareForUse(fragments);
    rig.cache.InvalidateMemory(kBase + 0x300000, 8);
    rig.cache.PrepareForUse(fragments);
    Fact("fragment_uploads", rig.runtime.uploads - prior);
    Fact("fragment_dirty", Dirty(rig.Get(fragments)) != 0);
    return 0;
}

int Backing(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const u64 b = kBase + 0x400000;
    const u64 g = kBase + 0x500000;
    const Common::SlotId plain = rig.Find(Rgba8(b, 64, 64));
    const Common::SlotId produced = rig.Find(Rgba8(g, 64, 64));
    rig.cache.PrepareForUse(plain);
    rig.cache.PrepareForUse(produced);
    rig.Get(produced).flags |= GpuModified;
    // This write starts 256 bytes into the plain image, the next at the first byte of the produced
    // one, covering 4096 of its 16384 bytes. Neither call is followed by a preparation, so the
    // queue is still full when the facts are read.
    rig.cache.NoteBackingWrite(b + 256, 16);
    rig.cache.NoteBackingWrite(g, 4096);
    Fact("pending", rig.cache.HasBackingWrites());
    Fact("not_yet_dirty", Dirty(rig.Get(plain)));
    {
        // ApplyBackingWrites is called with the cache's mutex held by the caller. The block ends
        // the lock before any other cache call runs.
        std::scoped_lock lock{rig.cache.Mutex()};
        rig.cache.ApplyBackingWrites();
    }
    Fact("applied_pending", rig.cache.HasBackingWrites());
    Fact("plain_flags", Dirty(rig.Get(plain)));
    Fact("plain_untracked", rig.Get(plain).track_addr == 0);
    Fact("produced_flags", Dirty(rig.Get(produced)));
    // A 1 here together with a 1 for plain_untracked means that the GPU-modified image kept its
    // watch where the plain one lost it.
    Fact("produced_tracked", rig.Get(produced).track_addr == g);
    return 0;
}

std::string Copies(const CacheRig& rig) {
    std::string out;
    for (const auto& copy : rig.runtime.alias_copies) {
        // Two copies print as "5>6:1024x512;6>5:1024x512", source before destination. An empty
        // list prints "none", so that the line still has a value.
        out += (out.empty() ? "" : ";") + std::to_string(copy.source_uid) + ">" + std::to_string(copy.destination_uid) +
               ":" + std::to_string(copy.extent.width) + "x" + std::to_string(copy.extent.height);
    }
    return out.empty() ? "none" : out;
}

int Aliases(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    const u64 b = kBase + 0x800000;
    const Common::SlotId a = rig.Find(Rgba8(b, 1024, 1024));
    rig.cache.PrepareForUse(a);
    rig.Get(a).flags |= GpuModified;
    // Published while a is still the only image at the address. The write must still be known once
    // the smaller image is created over it, since that one's contents come from a.
    rig.cache.PublishAliasWrite(a);
    const Common::SlotId bid = rig.Find(Rgba8(b, 1024, 512));
    const u64 ua = rig.Get(a).uid;
    const u64 ub = rig.Get(bid).uid;
    Fact("both_aliased", (rig.Get(a).flags & Aliased) && (rig.Get(bid).flags & Aliased));
    rig.cache.PrepareForUse(bid);
    // The uids are put into the expected text and a fixed word is printed on a match, so the
    // output doesn't depend on uid values. On a mismatch the real copies are printed.
    const std::string first = std::to_string(ua) + ">" + std::to_string(ub) + ":1024x512";
    FactText("b_copy", Copies(rig) == first ? "a_to_b_1024x512" : Copies(rig));
    Fact("b_clean", Dirty(rig.Get(bid)));
    Fact("b_gpu_modified", (rig.Get(bid).flags & GpuModified) != 0);
    Fact("writer_is_a", rig.cache.FindAliasState(b)->writer == a);

    // The smaller image becomes the pending writer while a stays the recorded one. Preparing a
    // then settles it: the copy goes back and pending is cleared.
    rig.cache.PublishAliasWrite(bid);
    Fact("b_pending", rig.cache.FindAliasState(b)->pending == bid);
    Fact("writer_still_a", rig.cache.FindAliasState(b)->writer == a);
    rig.cache.PrepareForUse(a);
    // alias_copies keeps growing through the scenario, so the expected text includes the first
    // copy. Only the 512 shared rows go back; rows 512 to 1023 exist in a alone.
    const std::string second = first + ";" + std::to_string(ub) + ">" + std::to_string(ua) + ":1024x512";
    FactText("a_copy", Copies(rig) == second ? "b_to_a_1024x512" : Copies(rig));
    Fact("pending_cleared", !rig.cache.FindAliasState(b)->pending);
    Fact("a_seq_is_b", rig.Get(a).write_seq == rig.Get(bid).write_seq);

    rig.cache.InvalidateMemory(b + 64, 8);
    Fact("cpu_a_dirty", (rig.Get(a).flags & CpuDirty) != 0);
    Fact("cpu_b_dirty", (rig.Get(bid).flags & CpuDirty) != 0);
    // Sequence numbers are unsigned, so the sum is 0 when both were reset.
    Fact("cpu_seqs", rig.Get(a).write_seq + rig.Get(bid).write_seq);
    Fact("cpu_reset", !rig.cache.FindAliasState(b)->writer && !rig.cache.FindAliasState(b)->pending);
    const std::size_t copies = rig.runtime.alias_copies.size();
    rig.cache.PrepareForUse(bid);
    rig.cache.PrepareForUse(a);
    Fact("cpu_no_copy", rig.runtime.alias_copies.size() - copies);

    // The writer's slot freed and taken by an unrelated image: its uid no
    // longer matches and the state is reset instead of copied from.
    rig.cache.PublishAliasWrite(a);
    const Common::SlotId other = rig.Find(Rgba8(kBase + 0x2000000, 16, 16));
    const u64 other_uid = rig.Get(other).uid;
    // The order matters: the image is unmapped, the GPU work finishes, then the retired image is
    // released. The slot must be free before the next Find, and slot_reused confirms that it was
    // handed out again.
    rig.cache.UnmapMemory(kBase + 0x2000000, 4096);
    rig.scheduler.Finish();
    rig.cache.ReleaseRetired();
    const Common::SlotId reused = rig.Find(Rgba8(kBase + 0x2100000, 16, 16));
    Fact("slot_reused", reused == other && rig.Get(reused).uid != other_uid);
    {
        std::scoped_lock lock{rig.cache.Mutex()};
        // What a state left naming the freed image would hold.
        auto* state = const_cast<TextureCache::AliasState*>(rig.cache.FindAliasState(b));
        // The slot number still resolves, because the new image lives there, so only the old uid
        // tells the two apart. With pending emptied, this writer is the one possible source of a
        // copy.
        state->writer = other;
        state->writer_uid = other_uid;
        state->pending = {};
        state->pending_uid = 0;
    }
    // Puts the image behind the published write, so that a missing copy can't be explained by the
    // image already being current.
    rig.Get(bid).write_seq = 0;
    const std::size_t before_reuse = rig.runtime.alias_copies.size();
    rig.cache.PrepareForUse(bid);
    Fact("reused_no_copy", rig.runtime.alias_copies.size() - before_reuse);
    Fact("reused_reset", !rig.cache.FindAliasState(b)->writer);
    return 0;
}

// Guest threads store into watched pages (faulting into the cache) while the
// command-processor thread prepares the images again and again; after each
// burst every image must hold what guest memory holds.
int Stress(const Vulkan::Instance& instance) {
    CacheRig rig{instance};
    constexpr u32 kImages = 12;
    constexpr u64 kStride = 0x4000;
    const u64 first = kBase + 0x1000800; // images share their edge pages
    std::vector<Common::SlotId> ids;
    for (u32 i = 0; i < kImages; ++i) {
        // Each image takes 64 x 63 x 4 = 0x3F00 bytes of its 0x4000 stride. Starting 0x800 into a
        // page, one image ends at 0x700 of the page where the next begins at 0x800.
        ids.push_back(rig.Find(Rgba8(first + i * kStride, 64, 63)));
    }
    const auto prepare_all = [&] {
        for (const Common::SlotId id : ids) {
            rig.cache.PrepareForUse(id);
        }
    };
    prepare_all();
    constexpr u32 kThreads = 8;
    constexpr u32 kBursts = 150;
    constexpr u32 kWrites = 10;
    const u64 span = (kImages - 1) * kStride + 64 * 63 * 4;
    std::atomic<bool> lost{false};
    std::atomic<u64> faults{0};
    std::atomic<u32> arrived{0};
    // Nine parties: the eight writers and the thread that prepares the images.
    std::barrier sync{kThreads + 1};
    std::vector<std::thread> writers;
    for (u32 t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            // A fixed seed per thread repeats the same addresses in each run; only the
            // interleaving differs.
            std::mt19937 rng{t + 1};
            for (u32 burst = 0; burst < kBursts; ++burst) {
                for (u32 n = 1; n <= kWrites; ++n) {
                    // Thread t owns the words whose index is t modulo 8.
                    const u64 word = (rng() % (span / 4 / kThreads)) * kThreads + t;
                    // The span is 196352 bytes or 49088 words, 6136 per thread. The highest index
                    // is 6135 * 8 + 7 = 49087, the last word of the span. Some words fall into the
                    // 256-byte gaps between images, in pages that are watched all the same.
                    const u64 address = first + word * 4;
                    // Thread, burst and write number have separate bits: thread 2, burst 5, write
                    // 3 gives 0x02005003. No two writes store the same value.
                    const u32 value = (t << 24) | (burst << 12) | n;
                    faults += rig.watcher.Write(rig.cache, address, value);
                    // Since no other thread stores to this word, reading back anything else means
                    // the store was undone by something other than a writer.
                    u32 back;
                    std::memcpy(&back, rig.guest.At(address), 4);
                    lost = lost || back != value;
                }
                ++arrived;
                // The first wait ends the burst and the second starts the next. Between them no
                // writer runs, which is when the images are compared with guest memory.
                sync.arrive_and_wait();
                sync.arrive_and_wait();
            }
        });
    }
    u32 stale = 0;
    for (u32 burst = 0; burst < kBursts; ++burst) {
        while (arrived.load() < kThreads) {
            prepare_all();
        }
        sync.arrive_and_wait();
        // Runs after the last store of the burst. A texture that still differs afterwards belongs
        // to a write that the tracking missed.
        prepare_all();
        for (const Common::SlotId id : ids) {
            const Image& image = rig.Get(id);
            const std::vector<u8>& texture = rig.runtime.contents[image.uid];
            // The size test comes first, so memcmp runs only on a texture as long as the guest
            // image. A missing or short texture counts as stale.
            stale += texture.size() != image.info.guest_size ||
                     std::memcmp(texture.data(), rig.guest.At(image.info.guest_address), texture.size()) != 0;
        }
        // Reset while the writers are held at their second wait. After that wait it could erase an
        // arrival of the next burst, and the loop above would never end.
        arrived = 0;
        sync.arrive_and_wait();
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    Fact("lost_writes", lost.load());
    Fact("stale_images", stale);
    // Without a single fault the stores never met a watched page, and the two facts above would
    // prove nothing about tracking.
    Fact("faulted", faults.load() > 0);
    rig.cache.UnmapMemory(first, span);
    Fact("counts_restored", rig.watcher.AllZero());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    return tctest::RunScenario(argc, argv,
                               {{"head-tail", HeadTail},
                                {"stamps", Stamps},
                                {"inside", Inside},
                                {"gpu-writes", GpuWrites},
                                {"levels", Levels},
                                {"backing", Backing},
                                {"aliases", Aliases},
                                {"stress", Stress}});
}
