/*
 * Indexes the shader permutations saved in the blob store and builds programs from them when they
 * are first asked for. StartOnDemand comes first: from the profile check and a marker blob it
 * decides whether the store is indexed or emptied. LoadDiskProgram then takes one hash out of the
 * index, gets its blobs from the prefetch thread or straight from the store, creates the modules
 * and passes the finished program to the insertion function. The two threads meet in DiskPrefetch,
 * whose ready and claimed sets are held under its mutex. The index, the module set and the
 * counters have no lock, so the prefetch thread stays off them.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "common/thread.h"
#include "kw_load_status.h"
#include "kw_toggle.h"
#include "video_core/cache_storage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_disk_shaders.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_saved_stage.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_startup.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_validation.h"

namespace Vulkan {
namespace {

constexpr u32 SpirvMagic = 0x07230203;
constexpr u64 MaxPermutation = 63;
constexpr u64 ReportIntervalNs = 5'000'000'000;

u64 SteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// strtoull of a part of a name: stops at the first character that is not a
// digit of the base (base 16 accepts a leading "0x").
u64 ParseNumber(const std::string& text, int base) {
    // Text without digits gives 0 and a number too large for 64 bits gives all ones, so a bad name
    // yields a value instead of an error.
    return std::strtoull(text.c_str(), nullptr, base);
}

} // namespace

// The size test comes first, so an empty span or a cut header never has a word read past its end.
// A module in the other byte order fails on the magic.
bool IsSpirvModule(std::span<const u32> words) {
    // Header: magic, version, generator, bound, schema.
    return words.size() >= 5 && words[0] == SpirvMagic && words[3] != 0;
}

vk::ShaderModule CreateSavedShaderModule(std::span<const u32> words, vk::Device device) {
    if (!IsSpirvModule(words)) {
        return {};
    }
    // The words are validated like fresh ones unless a record of these exact
    // words says they passed.
    std::string errors;
    if (!Shader::Backend::SPIRV::IsValidModule(words, &PipelineValidations(), &errors)) {
        LOG_WARNING("Render", "Saved shader module fails validation; it is compiled again: {}",
                    errors.substr(0, errors.find('\n')));
        return {};
    }
    vk::ShaderModuleCreateInfo info{};
    // In bytes, not words: a bare header of 5 words gives 20.
    info.codeSize = words.size_bytes();
    info.pCode = words.data();
    vk::ShaderModule module{};
    const vk::Result result = device.createShaderModule(&info, nullptr, &module);
    if (result != vk::Result::eSuccess) {
        LOG_WARNING("Render", "Saved shader module refused ({}); it is compiled again", vk::to_string(result));
        return {};
    }
    return module;
}

// Slots skipped by the growth keep a null module and count as free: index 5 in a list of 2 makes 6
// slots, with 2 to 4 empty.
void DiskProgram::InsertPermut(vk::ShaderModule module, ShaderRecord::StageSpecialization&& spec, u64 index) {
    if (slots.size() < index + 1) {
        slots.resize(index + 1);
    }
    slots[index] = {module, std::move(spec)};
}

DiskShaders::DiskShaders(Storage::DataBase& store_, InsertProgram insert_, CreateModule create_module_)
    : store(store_), insert(std::move(insert_)), create_module(std::move(create_module_)) {}

DiskShaders::~DiskShaders() {
    // Joins the thread while the members it works with still exist.
    StopDiskPrefetch();
}

bool DiskShaders::DiskShadersActive() const {
    // The toggle is asked on each call, so the answer can change during a run.
    return disk_shaders_enabled && !KwToggle::Disabled(DiskShadersOffBit);
}

void DiskShaders::StartOnDemand(const Shader::Profile& profile, bool cache_enabled,
                                const std::function<void()>& start_binary_conversion) {
    const bool profile_valid = CheckCacheProfile(store, profile, cache_enabled);
    const bool reads_wanted = DiskShadersWanted() && !KwToggle::Disabled(DiskShadersOffBit);
    // Concurrent reads are required because the prefetch thread and the GPU thread both load from
    // the store.
    if (store.IsOpened() && store.ConcurrentReads()) {
        if (!reads_wanted) {
            // Shaders saved in this run are not numbered by the on-demand rules, so the marker is
            // withdrawn before the first of them is stored.
            store.Save(Storage::BlobType::Control, DiskShadersBlobName, std::vector<u8>{0});
        } else {
            std::vector<u8> marker;
            // After a failed profile check the marker stays empty and the saved one is not
            // consulted.
            if (profile_valid) {
                store.Load(Storage::BlobType::Control, DiskShadersBlobName, marker);
            }
            if (DiskMarkerSet(marker)) {
                IndexDiskShaders();
                if (ShaderPrefetchWanted()) {
                    StartDiskPrefetch();
                }
            } else {
                // The profile image is written again after the clearing, and the marker last, so
                // that it never vouches for a store whose rebuild stopped halfway. The index stays
                // empty, and this run fills the store anew.
                store.Clear();
                store.Save(Storage::BlobType::Control, ProfileBlobName, ProfileImage(profile));
                store.Save(Storage::BlobType::Control, DiskShadersBlobName, std::vector<u8>{1});
                std::printf("Pipeline startup: shader store rebuilt for on-demand reads\n");
            }
            disk_shaders_enabled = true;
        }
    }
    store.FinishPreload();
    if (start_binary_conversion) {
        start_binary_conversion();
    }
    std::printf("Pipeline startup: on demand, no bulk warm-up (%zu saved programs)\n", disk_index.size());
    std::fflush(stdout);
}

void DiskShaders::IndexDiskShaders() {
    for (const std::string& name : store.ListBlobs(Storage::BlobType::ShaderSpirv)) {
        // The last underscore splits the name: "0x00000000000000ab_3" gives hash 0xab and
        // permutation 3.
        const std::size_t split = name.rfind('_');
        if (split == std::string::npos) {
            continue;
        }
        const u64 hash = ParseNumber(name.substr(0, split), 16);
        const u64 permutation = ParseNumber(name.substr(split + 1), 10);
        // Such a name never enters the index, so its blobs are not read. The limit also keeps a
        // program built from the index to 64 slots at the most.
        if (hash == 0 || permutation > MaxPermutation) {
            continue;
        }
        disk_index[hash].push_back(static_cast<u32>(permutation));
    }
    for (auto& [hash, permutations] : disk_index) {
        // LoadDiskProgram relies on this order: it takes back() as the highest number.
        std::ranges::sort(permutations);
    }
    for (std::string& name : store.ListBlobs(Storage::BlobType::PipelineData)) {
        saved_pipeline_keys.insert(std::move(name));
    }
}

std::vector<DiskBlob> DiskShaders::ReadDiskProgram(u64 hash, std::span<const u32> permutations) {
    std::vector<DiskBlob> blobs;
    for (const u32 permutation : permutations) {
        DiskBlob blob{permutation, {}, {}};
        store.Load(Storage::BlobType::ShaderMeta, ShaderMetaName(ShaderMetaKey(hash, permutation)), blob.meta);
        store.Load(Storage::BlobType::ShaderSpirv, ShaderSpirvName(hash, permutation), blob.spirv);
        // A permutation needs both halves; one with its metadata or its words missing is left out,
        // and the result may be empty.
        if (!blob.meta.empty() && !blob.spirv.empty()) {
            blobs.push_back(std::move(blob));
        }
    }
    return blobs;
}

// Returns true only when at least one permutation was accepted and the program was inserted. False
// means that the store gave nothing for this hash.
bool DiskShaders::LoadDiskProgram(u64 hash) {
    const auto entry = disk_index.find(hash);
    if (entry == disk_index.end()) {
        return false;
    }
    const u64 start = SteadyNs();
    std::vector<DiskBlob> blobs;
    bool have = false;
    if (disk_prefetch) {
        std::scoped_lock lock{disk_prefetch->mutex};
        if (const auto ready = disk_prefetch->ready.find(hash); ready != disk_prefetch->ready.end()) {
            blobs = std::move(ready->second);
            disk_prefetch->ready.erase(ready);
            have = true;
        } else {
            // Tells the prefetch thread to leave this hash alone. If it is reading the same
            // program already, it sees the claim afterwards and drops its copy, so nothing stays
            // in ready that no one would collect.
            disk_prefetch->claimed.insert(hash);
        }
    }
    if (!have) {
        // Read outside the lock, so the prefetch thread can go on meanwhile.
        blobs = ReadDiskProgram(hash, entry->second);
    }

    auto program = std::make_unique<DiskProgram>();
    bool accepted = false;
    for (DiskBlob& blob : blobs) {
        SavedStage stage;
        if (!LoadSavedStage(hash, blob.permutation, blob, create_module, stage)) {
            continue;
        }
        // The program's info comes from the first accepted permutation; later ones add only a
        // module and a specialization.
        if (!accepted) {
            program->info = std::move(stage.info);
            accepted = true;
        }
        program->InsertPermut(stage.module, std::move(stage.spec), blob.permutation);
        // The handle stays in this set until TakeDiskModule removes it, which tells permutations
        // that were used from those merely read.
        disk_modules.insert(static_cast<VkShaderModule>(stage.module));
        ++counters.disk_permutations_read;
    }
    bool result = false;
    if (accepted) {
        // Every indexed number gets a slot, so that the next new permutation
        // fills a missing or rejected one.
        const std::size_t slots = std::max<std::size_t>(program->slots.size(), entry->second.back() + 1u);
        // With 0, 2 and 5 indexed and 5 rejected, the list has 3 slots and grows to max(3, 6) = 6;
        // the next new permutation then takes slot 1.
        program->slots.resize(slots);
        program->info_copy = std::make_unique<Shader::Info>(program->info);
        insert(hash, std::move(program));
        ++counters.disk_programs_read;
        result = true;
    }
    // Erased whatever the outcome, so a shader gets one attempt from disk and later calls return
    // false at the lookup. The entry must not be used after this.
    disk_index.erase(entry);
    counters.disk_read_ns += SteadyNs() - start;
    return result;
}

// True tells the caller that the record has to be written. The name is remembered at once, so a
// second request in the same run gets false; while on-demand reads are inactive no name is
// remembered and the answer is true each time.
bool DiskShaders::NewPipelineKey(const std::string& name) {
    if (!DiskShadersActive()) {
        return true;
    }
    if (saved_pipeline_keys.contains(name)) {
        ++counters.pipeline_keys_already_saved;
        return false;
    }
    saved_pipeline_keys.insert(name);
    ++counters.pipeline_keys_written;
    return true;
}

// True once for each module that came from disk; a compiled module, or one taken before, gives
// false and leaves the counter alone.
bool DiskShaders::TakeDiskModule(vk::ShaderModule module) {
    if (disk_modules.empty() || disk_modules.erase(static_cast<VkShaderModule>(module)) == 0) {
        return false;
    }
    ++counters.disk_permutations_used;
    return true;
}

void DiskShaders::StartDiskPrefetch() {
    if (disk_index.empty()) {
        return;
    }
    // A copy, because LoadDiskProgram erases index entries while the thread walks its list.
    std::vector<std::pair<u64, std::vector<u32>>> list(disk_index.begin(), disk_index.end());
    // Must be set before the thread starts, since PrefetchThread reaches the mutex and both sets
    // through it.
    disk_prefetch = std::make_unique<DiskPrefetch>();
    disk_prefetch->thread = std::jthread([this, list = std::move(list)](std::stop_token stop) mutable {
        PrefetchThread(stop, std::move(list));
    });
}

void DiskShaders::PrefetchThread(const std::stop_token& stop, std::vector<std::pair<u64, std::vector<u32>>> list) {
    Common::SetCurrentThreadName("kilnward:ShaderPrefetch");
    Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
    const u64 start = SteadyNs();
    const u32 total = static_cast<u32>(list.size());
    u64 programs = 0;
    u64 bytes = 0;
    for (u32 i = 0; i < total; ++i) {
        // Asked once per program, so a stop waits for at most one program's reading and
        // validation.
        if (stop.stop_requested()) {
            KwLoadStatus::SetShaderPrefetch(0, 0);
            return;
        }
        KwLoadStatus::SetShaderPrefetch(i, total);
        const auto& [hash, permutations] = list[i];
        {
            std::scoped_lock lock{disk_prefetch->mutex};
            if (disk_prefetch->claimed.contains(hash)) {
                continue;
            }
        }
        std::vector<DiskBlob> blobs = ReadDiskProgram(hash, permutations);
        for (const DiskBlob& blob : blobs) {
            // Counts programs that are dropped below as well, unlike the program count.
            bytes += blob.meta.size() + blob.spirv.size() * sizeof(u32);
            // Validated here, ahead of the draw that needs it, unless on
            // record; the GPU thread then finds the answer remembered.
            if (IsSpirvModule(blob.spirv)) {
                (void)Shader::Backend::SPIRV::IsValidModule(blob.spirv, &PipelineValidations());
            }
        }
        std::scoped_lock lock{disk_prefetch->mutex};
        // Checked a second time because the GPU thread may have claimed the hash during the
        // unlocked read.
        if (!disk_prefetch->claimed.contains(hash)) {
            disk_prefetch->ready.emplace(hash, std::move(blobs));
            ++programs;
        }
    }
    KwLoadStatus::SetShaderPrefetch(total, total);
    std::printf("Disk shaders: prefetch read %llu programs (%.1f MB) in %.0f ms\n",
                static_cast<unsigned long long>(programs), static_cast<double>(bytes) / 1048576.0,
                static_cast<double>(SteadyNs() - start) / 1e6);
    std::fflush(stdout);
}

void DiskShaders::StopDiskPrefetch() {
    if (!disk_prefetch) {
        return;
    }
    if (disk_prefetch->thread.joinable()) {
        disk_prefetch->thread.request_stop();
        // The join has to come before the reset: the thread still uses the shared state until it
        // returns. Blobs left in ready are discarded.
        disk_prefetch->thread.join();
    }
    disk_prefetch.reset();
}

void DiskShaders::ReportDiskShaders() {
    // Every lookup reports: the clock is read only when there is a store to
    // report on.
    if (!disk_shaders_enabled) {
        return;
    }
    ReportDiskShadersAt(SteadyNs());
}

void DiskShaders::ReportDiskShadersAt(u64 now_ns) {
    // Withdraws the marker once if the toggle is switched off during the run, since permutations
    // saved from then on are numbered by list size. Switching it on again does not restore the
    // marker.
    if (disk_shaders_enabled && !disk_shaders_off_marked && KwToggle::Disabled(DiskShadersOffBit)) {
        store.Save(Storage::BlobType::Control, DiskShadersBlobName, std::vector<u8>{0});
        disk_shaders_off_marked = true;
    }
    if (!disk_shaders_enabled) {
        return;
    }
    ReportOlderRecords();
    // Only the counter line waits for the five seconds; the marker and the older records above are
    // handled on each call.
    if (now_ns - disk_report_time < ReportIntervalNs) {
        return;
    }
    disk_report_time = now_ns;
    // An idle interval prints nothing, but its time has been noted, so the next comparison is
    // again five seconds away.
    if (counters == disk_report_last) {
        return;
    }
    disk_report_last = counters;
    std::printf("Disk shaders: %llu programs, %llu permutations read (%.1f ms GPU thread); %llu used, %llu "
                "compiled; pipeline keys %llu written, %llu already saved\n",
                static_cast<unsigned long long>(counters.disk_programs_read),
                static_cast<unsigned long long>(counters.disk_permutations_read),
                static_cast<double>(counters.disk_read_ns) / 1e6,
                static_cast<unsigned long long>(counters.disk_permutations_used),
                static_cast<unsigned long long>(counters.permutations_compiled),
                static_cast<unsigned long long>(counters.pipeline_keys_written),
                static_cast<unsigned long long>(counters.pipeline_keys_already_saved));
    std::fflush(stdout);
}

} // namespace Vulkan
