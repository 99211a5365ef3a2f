/*
 * Collects passes, draws and dispatches into a list of records and writes that list as one text
 * file. OnFlip moves the state from idle to armed when a request or trigger file is found;
 * BeginPass moves it on to capturing at a pass into a display buffer, and at the next such
 * boundary writes the file and returns to idle. Sampled and Buffer must come before the draw or
 * dispatch they belong to, because they only queue entries that Draw and Dispatch move into the
 * newest record. Records and queues have no lock and belong to the recording thread.
 */
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/path_util.h"
#include "kw_settings_environment.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan::FrameCapture {

namespace {

constexpr std::size_t kFastBuffers = 16;

std::atomic<bool> requested{false};
std::atomic<u64> last_presented{0};

// The display buffers: every address once under the mutex, and the first
// 16 in an array read without it (the entry is stored before the count).
std::mutex registry_mutex;
std::vector<u64> display_buffers;
std::array<std::atomic<u64>, kFastBuffers> fast_buffers{};
std::atomic<u32> fast_count{0};

// The recording thread's own.
std::vector<Record> records;
std::vector<ImageUse> pending_images;
std::vector<std::string> pending_dumps;
bool pass_open = false;
u32 captures = 0;

void Status(const std::string& text) {
    std::printf("Frame capture: %s\n", text.c_str());
    std::fflush(stdout);
}

Target TargetOf(const VideoCore::ImageInfo* info) {
    if (!info) {
        return {};
    }
    return Target{info->guest_address, static_cast<u32>(info->pixel_format), info->width, info->height};
}

// The caller must hold registry_mutex, since the vector may reallocate while another thread adds
// an address.
bool IsDisplayBufferLocked(u64 address) {
    return std::find(display_buffers.begin(), display_buffers.end(), address) != display_buffers.end();
}

void DropPending() {
    pending_images.clear();
    pending_dumps.clear();
}

// Hands the pending images and dumps to the record of a draw or dispatch.
void TakePending(Record& record) {
    for (const ImageUse& use : pending_images) {
        // The cap is on distinct uses. Equality includes `writes`, so an image both sampled and
        // written by the same record takes two of the 32 places.
        if (record.images.size() < kMaxImages &&
            std::find(record.images.begin(), record.images.end(), use) == record.images.end()) {
            record.images.push_back(use);
        }
    }
    pending_images.clear();
    // The callers have already counted the current draw, so counts 1 to 4 keep their buffer dumps.
    // From the fifth on the dumps are discarded, which bounds the size of a long pass.
    if (record.count <= kDumpedDraws) {
        record.dumps.insert(record.dumps.end(), std::make_move_iterator(pending_dumps.begin()),
                            std::make_move_iterator(pending_dumps.end()));
    }
    pending_dumps.clear();
}

void AddHash(Record& record, u64 hash) {
    if (record.hashes.size() < kMaxHashes && std::find(record.hashes.begin(), record.hashes.end(), hash) ==
                                                 record.hashes.end()) {
        record.hashes.push_back(hash);
    }
}

std::filesystem::path CaptureDirectory() {
    if (const char* dir = KwSettings::EnvText(KwSettings::Env::CaptureDir); dir && *dir) {
        return dir;
    }
    // The user folder's captures, as the runtime's --user gave it.
    return Common::FS::GetUserPath(Common::FS::PathType::Captures);
}

std::string FileText() {
    std::string text = fmt::format("presented buffer {:#x}\n", last_presented.load(std::memory_order_relaxed));
    // With {:#x} a zero would read 0x0; the absence of a flipped buffer is written as a plain 0
    // instead.
    if (last_presented.load(std::memory_order_relaxed) == 0) {
        text = "presented buffer 0\n";
    }
    for (std::size_t n = 0; n < records.size(); ++n) {
        const Record& r = records[n];
        if (r.compute) {
            text += fmt::format("\n#{} COMPUTE dispatches {}, cs", n, r.count);
        } else {
            text += fmt::format("\n#{} PASS draws {} (indices {}), vs/ps", n, r.count, r.indices);
        }
        for (const u64 hash : r.hashes) {
            text += fmt::format(" {:016x}", hash);
        }
        text += '\n';
        for (std::size_t i = 0; i < r.colours.size(); ++i) {
            text += fmt::format("  color{} {}\n", i, Describe(r.colours[i]));
        }
        if (!r.compute) {
            text += fmt::format("  depth  {}\n", Describe(r.depth));
        }
        if (!r.label.empty()) {
            text += fmt::format("  {}\n", r.label);
        }
        for (const ImageUse& use : r.images) {
            text += fmt::format("  {} {}\n", use.writes ? "writes " : "samples", Describe(use.image));
        }
        if (!r.note.empty()) {
            text += fmt::format("  note: {}\n", r.note);
        }
        for (const std::string& dump : r.dumps) {
            text += dump;
            text += '\n';
        }
    }
    return text;
}

// Runs on the recording thread from BeginPass, which clears the records afterwards whether or not
// the write succeeded.
void WriteCapture() {
    const std::filesystem::path dir = CaptureDirectory();
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // The time stamp has a resolution of one second, so the running count keeps two captures taken
    // within the same second from sharing a name.
    const std::string path = (dir / fmt::format("frame_{}_{}.txt", stamp, ++captures)).string();
    const std::string text = FileText();
    // Every write and the close checked; a failed capture leaves no torn
    // file and one line.
    const Common::FS::FileResult written = Common::FS::WriteWhole(
        path, {reinterpret_cast<const u8*>(text.data()), text.size()});
    if (!written) {
        std::printf("Frame capture: cannot write %s (%s)\n", path.c_str(), written.Text().c_str());
        std::fflush(stdout);
        return;
    }
    std::printf("Frame capture: %zu passes written to %s\n", records.size(), path.c_str());
    Status(fmt::format("Frame captured ({} passes): {}", records.size(), path));
}

} // namespace

void Request() {
    Status("Capturing the next frame...");
    requested.store(true, std::memory_order_release);
}

void OnFlip(u64 presented) {
    last_presented.store(presented, std::memory_order_relaxed);
    // Read from the environment once, at the first flip; later changes to the variable have no
    // effect.
    static const std::optional<std::filesystem::path> trigger = [] {
        const char* path = KwSettings::EnvText(KwSettings::Env::CaptureTrigger);
        return path && *path ? std::optional<std::filesystem::path>(path) : std::nullopt;
    }();
    // Leaving before the request flag is consumed keeps a request made during a capture: it arms
    // the next one at the first flip after the state is idle again.
    if (std::atomic_ref<u32>{state}.load(std::memory_order_acquire) != kIdle) {
        return;
    }
    // The exchange reads and clears the flag together, so several requests before one flip give
    // one capture.
    bool arm = requested.exchange(false, std::memory_order_acq_rel);
    std::error_code ignored;
    if (!arm && trigger && std::filesystem::exists(*trigger, ignored)) {
        // The trigger file is removed as it is used, so that one file asks for one capture rather
        // than arming again at later flips.
        std::filesystem::remove(*trigger, ignored);
        arm = true;
    }
    if (arm) {
        std::atomic_ref<u32>{state}.store(kArmed, std::memory_order_release);
        Status("armed");
    }
}

void AddDisplayBuffer(u64 address) {
    std::scoped_lock lock{registry_mutex};
    if (IsDisplayBufferLocked(address)) {
        return;
    }
    display_buffers.push_back(address);
    // Relaxed is enough here because the count changes only under the mutex held by this function.
    const u32 count = fast_count.load(std::memory_order_relaxed);
    if (count < kFastBuffers) {
        fast_buffers[count].store(address, std::memory_order_relaxed);
        // Pairs with the acquire load in IsDisplayBuffer: a reader that sees count n also sees the
        // first n entries.
        fast_count.store(count + 1, std::memory_order_release);
    }
}

bool IsDisplayBuffer(u64 address) {
    const u32 count = fast_count.load(std::memory_order_acquire);
    for (u32 i = 0; i < count; ++i) {
        if (fast_buffers[i].load(std::memory_order_relaxed) == address) {
            return true;
        }
    }
    // Below 16 the array still holds every registered address, so a miss is final. Once it is
    // full, a 17th address would be in the vector alone, and the slower search under the mutex has
    // to decide.
    if (count < kFastBuffers) {
        return false;
    }
    std::scoped_lock lock{registry_mutex};
    return IsDisplayBufferLocked(address);
}

// Decides whether this pass is a frame boundary, then opens a record for it or carries on the last
// one. A boundary is a pass with exactly one colour entry that is a display buffer, unless it
// continues an open pass on that same target.
void BeginPass(const VideoCore::ImageInfo* const* colours, u32 count, const VideoCore::ImageInfo* depth,
               std::string label) {
    std::vector<Target> targets;
    targets.reserve(count);
    bool any_display = false;
    {
        std::scoped_lock lock{registry_mutex};
        for (u32 i = 0; i < count; ++i) {
            targets.push_back(TargetOf(colours[i]));
            // An absent target has address 0 and is kept in the list to preserve slot numbers, but
            // the null test stops it from being looked up as a display buffer.
            any_display |= colours[i] && IsDisplayBufferLocked(targets.back().address);
        }
    }
    const Record* last = records.empty() ? nullptr : &records.back();
    const bool open_pass = pass_open && last && !last->compute;
    // Depth is left out of this comparison: a pass that goes on drawing to the same display buffer
    // with another depth target gets its own record below, but does not end the frame.
    const bool continues_single =
        open_pass && last->colours.size() == 1 && targets.size() == 1 && last->colours[0] == targets[0];
    const bool boundary = count == 1 && any_display && !continues_single;
    u32& current = state;
    // The closing boundary pass belongs to the next frame, so the function returns without
    // recording it.
    if (boundary && current == kCapturing) {
        WriteCapture();
        records.clear();
        DropPending();
        pass_open = false;
        std::atomic_ref<u32>{current}.store(kIdle, std::memory_order_release);
        return;
    }
    if (boundary && current == kArmed) {
        records.clear();
        DropPending();
        // `last` points into the vector just cleared. Resetting pass_open makes the comparison
        // below stop before it reads that pointer. The pass that starts the capture then becomes
        // record 0.
        pass_open = false;
        std::atomic_ref<u32>{current}.store(kCapturing, std::memory_order_release);
    }
    if (current == kCapturing) {
        const Target depth_target = TargetOf(depth);
        // Beginning again with identical targets adds to the open record, and the new label is
        // dropped.
        if (pass_open && last && !last->compute && last->colours == targets && last->depth == depth_target) {
            return;
        }
        Record record;
        record.colours = std::move(targets);
        record.depth = depth_target;
        record.label = std::move(label);
        records.push_back(std::move(record));
        pass_open = true;
        return;
    }
    // Outside a capture no draw takes the queued entries, so they are dropped here instead of
    // piling up.
    DropPending();
}

// Adds to the newest record, which must be a pass; a draw that follows a dispatch without a
// BeginPass between them is not counted.
void Draw(u64 vs_hash, u64 ps_hash, u32 index_count, u32 instance_count) {
    if (state != kCapturing || records.empty() || records.back().compute) {
        return;
    }
    Record& record = records.back();
    ++record.count;
    // Widened before multiplying: 100,000 indices times 50,000 instances is 5,000,000,000, which
    // does not fit in 32 bits. An instance count of 0 is counted as 1.
    record.indices += u64{index_count} * std::max<u32>(instance_count, 1);
    AddHash(record, vs_hash);
    AddHash(record, ps_hash);
    TakePending(record);
}

void Dispatch(u64 cs_hash, u32 groups_x, u32 groups_y, u32 groups_z) {
    if (state != kCapturing) {
        DropPending();
        return;
    }
    // Consecutive dispatches of one shader share a record. front() is valid because a compute
    // record gets its hash when it is created. The note keeps the group counts of the first
    // dispatch in the run.
    if (!records.empty() && records.back().compute && records.back().hashes.front() == cs_hash) {
        ++records.back().count;
    } else {
        Record record;
        record.compute = true;
        record.count = 1;
        record.hashes.push_back(cs_hash);
        record.note = fmt::format("groups {}x{}x{}", groups_x, groups_y, groups_z);
        records.push_back(std::move(record));
    }
    TakePending(records.back());
    // Ends the pass, so a later BeginPass opens a new record even for the same targets, and one
    // into a lone display buffer counts as a boundary.
    pass_open = false;
}

std::string FormatBuffer(u64 stage, u32 slot, u64 address, const void* data, u64 size) {
    std::string text = fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage, slot, address, size);
    // Prints whole floats from at most the first 1024 bytes: a size of 10 gives 2 values and a
    // size of 2000 gives 256, while the heading still shows the full size.
    const u64 values = std::min(size, kDumpBytes) / 4;
    const auto* bytes = static_cast<const u8*>(data);
    for (u64 i = 0; i < values; ++i) {
        if (i % 8 == 0) {
            text += fmt::format("\n    [{:3}]", i);
        }
        f32 value;
        // Copied bytewise because the data need not be aligned for a float.
        std::memcpy(&value, bytes + i * 4, sizeof value);
        text += fmt::format(" {:12.6g}", value);
    }
    return text;
}

void Buffer(u64 stage, u32 slot, u64 address, const void* data, u64 size) {
    if (data) {
        pending_dumps.push_back(FormatBuffer(stage, slot, address, data, size));
    }
}

void Sampled(const VideoCore::ImageInfo& image, bool writes) {
    // Once 64 uses are waiting, further ones are ignored until a draw or dispatch empties the
    // queue.
    if (pending_images.size() < kMaxPendingImages) {
        pending_images.push_back(ImageUse{TargetOf(&image), writes});
    }
}

void Note(const char* text) {
    if (!records.empty()) {
        records.back().note += text;
    }
}

const std::vector<Record>& Records() { return records; }

std::size_t PendingImages() { return pending_images.size(); }

std::string Describe(const Target& target) {
    if (target.address == 0) {
        return "-";
    }
    return fmt::format("{:#x} {} {}x{}", target.address, vk::to_string(static_cast<vk::Format>(target.format)),
                       target.width, target.height);
}

} // namespace Vulkan::FrameCapture
