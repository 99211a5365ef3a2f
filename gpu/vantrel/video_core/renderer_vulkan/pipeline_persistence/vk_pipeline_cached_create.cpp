/*
 * Creates graphics pipelines, restoring them from saved binaries where it can. The driver's key
 * for the create info names the record; a hit hands the saved binaries back to the driver, while a
 * miss or a refusal compiles with capture on, then extracts and stores the binaries for next time.
 * When the key or the capturing compile fails, an ordinary creation with the caller's cache takes
 * over. Records under prefixed names are found through an index per directory and stored again
 * under their plain name. Threads share that index under a mutex and the statistics through
 * atomics.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_cached_create.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "emulator_settings.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_keys.h"

namespace fs = std::filesystem;

namespace Vulkan {

std::atomic<u64> g_kw_pipeline_driver_ns{0};

namespace {

namespace PBC = PipelineBinaryCache;

u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// Records found under "X_K.bin" names: per directory, the pipeline-key hex
// text to (file, the value its record carries). Built once per directory on
// its first miss and never refreshed.
struct MigrationIndex {
    // Held during the scan too, so threads that miss together wait for one scan instead of each
    // running their own.
    std::mutex mutex;
    std::unordered_map<std::string, std::multimap<std::string, std::pair<fs::path, u64>>> directories;
};

MigrationIndex& Migration() {
    static MigrationIndex index;
    return index;
}

std::multimap<std::string, std::pair<fs::path, u64>> ScanPrefixed(const fs::path& directory) {
    std::multimap<std::string, std::pair<fs::path, u64>> found;
    std::error_code ec;
    fs::directory_iterator it{directory, ec};
    for (; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string stem = path.stem().string();
        // Sixteen characters, an underscore and at least one more make 18. "00000000000000ff_ab12"
        // gives value 255 and key text "ab12".
        if (path.extension() != ".bin" || stem.size() < 18 || stem[16] != '_') {
            continue;
        }
        const std::string prefix = stem.substr(0, 16);
        try {
            std::size_t used = 0;
            // stoull stops at the first character that cannot continue the number, so used tells
            // whether the whole prefix was read: "12zz" and twelve more characters give used 2 and
            // the file is skipped. A prefix that does not start with a number throws and is
            // skipped by the handler.
            const u64 value = std::stoull(prefix, &used, 16);
            if (used != 16) {
                continue;
            }
            found.emplace(stem.substr(17), std::make_pair(path, value));
        } catch (const std::exception&) {
            // Not a prefixed record name.
        }
    }
    return found;
}

std::vector<std::pair<fs::path, u64>> MigrationCandidates(const fs::path& directory, const std::string& key_hex) {
    MigrationIndex& index = Migration();
    std::scoped_lock lock{index.mutex};
    // Only the first call for a directory text inserts, and so scans; an empty result is kept as
    // well, so a directory without prefixed files is not walked again.
    auto [it, inserted] = index.directories.try_emplace(directory.string());
    if (inserted) {
        it->second = ScanPrefixed(directory);
    }
    // Copied out so that the lock is released before the caller reads and decodes the files.
    std::vector<std::pair<fs::path, u64>> candidates;
    const auto [first, last] = it->second.equal_range(key_hex);
    for (auto entry = first; entry != last; ++entry) {
        candidates.push_back(entry->second);
    }
    return candidates;
}

std::string HexText(std::span<const u8> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    // Two digits per byte, leading zero included: 0a ff becomes "0aff". Record names and the
    // migration index are matched on this exact text, so another format would no longer find the
    // saved records.
    for (const u8 byte : bytes) {
        text += fmt::format("{:02x}", byte);
    }
    return text;
}

// The saved binaries of a pipeline: under its own name, else from a prefixed
// record, which is then stored under its own name for the next run.
std::optional<std::vector<PBC::Binary>> LoadSaved(const fs::path& directory, const fs::path& path,
                                                  std::span<const u8> global, std::span<const u8> pipeline,
                                                  const std::string& key_hex) {
    // Records under their own name carry value 0; a prefixed one is accepted only with the value
    // its prefix states.
    std::optional<std::vector<PBC::Binary>> binaries = PBC::Load(path, global, pipeline, 0);
    if (binaries) {
        return binaries;
    }
    for (const auto& [file, value] : MigrationCandidates(directory, key_hex)) {
        binaries = PBC::Load(file, global, pipeline, value);
        if (binaries) {
            // The result is not checked because the binaries are usable either way; if the write
            // fails, the prefixed file is still there for the next run.
            PBC::Store(path, global, pipeline, 0, *binaries);
            return binaries;
        }
    }
    return std::nullopt;
}

// Takes the captured binaries out of a pipeline; nothing on any failure.
std::optional<std::vector<PBC::Binary>> ExtractBinaries(const PipelineDispatch& d, vk::Device device,
                                                        VkPipeline pipeline,
                                                        std::vector<VkPipelineBinaryKHR>& handles) {
    VkPipelineBinaryCreateInfoKHR create{VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR};
    create.pipeline = pipeline;
    VkPipelineBinaryHandlesInfoKHR info{VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR};
    // With no handle array the driver only reports the count, which is checked before it sizes
    // anything. The second call then fills the handles.
    if (d.vkCreatePipelineBinariesKHR(device, &create, nullptr, &info) != VK_SUCCESS ||
        info.pipelineBinaryCount < 1 || info.pipelineBinaryCount > PBC::MaxBinaries) {
        return std::nullopt;
    }
    // The handles go into the caller's vector, so the caller can destroy them after a failure part
    // way. They start as null, which DestroyBinaries skips.
    handles.assign(info.pipelineBinaryCount, VK_NULL_HANDLE);
    info.pPipelineBinaries = handles.data();
    if (d.vkCreatePipelineBinariesKHR(device, &create, nullptr, &info) != VK_SUCCESS) {
        return std::nullopt;
    }
    std::vector<PBC::Binary> binaries;
    u64 total = 0;
    for (const VkPipelineBinaryKHR handle : handles) {
        VkPipelineBinaryDataInfoKHR data_info{VK_STRUCTURE_TYPE_PIPELINE_BINARY_DATA_INFO_KHR};
        data_info.pipelineBinary = handle;
        VkPipelineBinaryKeyKHR key{VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
        std::size_t size = 0;
        // This call asks for the size only. As size is checked on its own before it is added, the
        // sum cannot wrap; binaries of 40 MiB and 30 MiB pass singly but fail together at 64 MiB,
        // the limit of a record that would hold them all.
        if (d.vkGetPipelineBinaryDataKHR(device, &data_info, &key, &size, nullptr) != VK_SUCCESS || size == 0 ||
            size > PBC::MaxRecordSize || total + size > PBC::MaxRecordSize ||
            !PBC::ValidKey(PBC::KeyBytes(reinterpret_cast<const vk::PipelineBinaryKeyKHR&>(key)))) {
            return std::nullopt;
        }
        total += size;
        std::vector<u8> data(size, 0);
        std::size_t reported = size;
        key = VkPipelineBinaryKeyKHR{VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
        if (d.vkGetPipelineBinaryDataKHR(device, &data_info, &key, &reported, data.data()) != VK_SUCCESS ||
            reported > data.size()) {
            return std::nullopt;
        }
        data.resize(reported);
        binaries.push_back({PBC::KeyBytes(reinterpret_cast<const vk::PipelineBinaryKeyKHR&>(key)), std::move(data), 0});
    }
    return binaries;
}

} // namespace

VkResult CreatePipelineTimed(VkPipeline& pipeline, const PipelineDispatch& d, vk::Device device, bool binary_path,
                             vk::PipelineCache cache, const VkGraphicsPipelineCreateInfo& info, bool restore) {
    const u64 start = NowNs();
    // Cleared first, so after a failure callers can tell by the handle whether there is something
    // to destroy. A pipeline still held here would be lost, so it must be destroyed before the
    // call.
    pipeline = VK_NULL_HANDLE;
    const VkResult result = d.vkCreateGraphicsPipelines(device, cache, 1, &info, nullptr, &pipeline);
    const u64 elapsed = NowNs() - start;
    g_kw_pipeline_driver_ns.fetch_add(elapsed, std::memory_order_relaxed);
    if (binary_path) {
        (restore ? PBC::restore_ns : PBC::compile_ns).fetch_add(elapsed, std::memory_order_relaxed);
        (restore ? PBC::restore_count : PBC::compile_count).fetch_add(1, std::memory_order_relaxed);
    }
    return result;
}

void DestroyBinaries(std::vector<VkPipelineBinaryKHR>& binaries, const PipelineDispatch& d, vk::Device device) {
    for (const VkPipelineBinaryKHR binary : binaries) {
        if (binary != VK_NULL_HANDLE) {
            d.vkDestroyPipelineBinaryKHR(device, binary, nullptr);
        }
    }
    binaries.clear();
}

vk::ResultValue<vk::UniquePipeline> CreateCachedGraphicsPipeline(vk::Device device, vk::PipelineCache cache,
                                                                 const vk::GraphicsPipelineCreateInfo& info,
                                                                 const GraphicsPipelineKey& key,
                                                                 const vk::PipelineBinaryKeyKHR& global_key,
                                                                 const fs::path& directory) {
    return CreateCachedGraphicsPipeline(device, cache, info, key, global_key, directory,
                                        VULKAN_HPP_DEFAULT_DISPATCHER);
}

vk::ResultValue<vk::UniquePipeline> CreateCachedGraphicsPipeline(vk::Device device, vk::PipelineCache cache,
                                                                 const vk::GraphicsPipelineCreateInfo& info,
                                                                 const GraphicsPipelineKey& key,
                                                                 const vk::PipelineBinaryKeyKHR& global_key,
                                                                 const fs::path& directory,
                                                                 const PipelineDispatch& d) {
    const VkGraphicsPipelineCreateInfo& given = info;
    VkPipeline result_pipeline = VK_NULL_HANDLE;
    // Hands result_pipeline, as it is at the time of the call, to an owner that destroys it
    // through d. The owner keeps a pointer to that dispatch table, which must therefore outlive
    // the pipeline. Each exit goes through here once; a null handle gives an empty owner.
    const auto finish = [&](VkResult result) {
        vk::UniquePipeline owned{vk::Pipeline{result_pipeline},
                                 vk::detail::ObjectDestroy<vk::Device, PipelineDispatch>{device, nullptr, d}};
        return vk::ResultValue<vk::UniquePipeline>{static_cast<vk::Result>(result), std::move(owned)};
    };

    // A motion pipeline's vertex stage holds this process's buffer addresses.
    if (global_key.keySize == 0 || !EmulatorSettingsImpl::IsPipelineCacheEnabled() || key.object_motion != 0) {
        return finish(CreatePipelineTimed(result_pipeline, d, device, false, cache, given, false));
    }

    const std::vector<u8> global = PBC::KeyBytes(global_key);
    std::vector<VkPipelineBinaryKHR> handles;
    VkResult result = VK_SUCCESS;

    // The chain shared by key computation, capture and restore: the create
    // flags as 64 bits, capture bit added; the caller's chain follows it.
    VkPipelineCreateFlags2CreateInfoKHR flags2{VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR};
    flags2.pNext = given.pNext;
    // Vulkan ignores the flags member of the create info once this structure is in the chain, so
    // the caller's flags must be copied in or they would be lost.
    flags2.flags = static_cast<VkPipelineCreateFlags2KHR>(given.flags) | CaptureDataFlag;
    VkGraphicsPipelineCreateInfo capture = given;
    capture.pNext = &flags2;

    const auto report = [] {
        const u64 built = PBC::hits.load() + PBC::compiled.load();
        // Prints when the total stands at a multiple of 256: at 256, 512 and so on.
        if (built != 0 && built % 256 == 0) {
            ReportPipelineBinaryCache();
        }
    };

    VkPipelineCreateInfoKHR key_info{VK_STRUCTURE_TYPE_PIPELINE_CREATE_INFO_KHR};
    key_info.pNext = &capture;
    VkPipelineBinaryKeyKHR pipeline_key{VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR};
    const u64 key_start = NowNs();
    const VkResult key_result = d.vkGetPipelineKeyKHR(device, &key_info, &pipeline_key);
    PBC::key_ns.fetch_add(NowNs() - key_start, std::memory_order_relaxed);
    const std::vector<u8> pipeline = PBC::KeyBytes(reinterpret_cast<const vk::PipelineBinaryKeyKHR&>(pipeline_key));
    // Without valid keys no record can be named or checked, so this becomes an ordinary compile,
    // counted both as an error and as a compile.
    if (key_result != VK_SUCCESS || !PBC::ValidKey(global) || !PBC::ValidKey(pipeline)) {
        PBC::errors.fetch_add(1);
        PBC::compiled.fetch_add(1);
        result = CreatePipelineTimed(result_pipeline, d, device, true, cache, given, false);
        report();
        return finish(result);
    }

    const std::string key_hex = HexText(pipeline);
    const fs::path path = directory / (key_hex + ".bin");
    const u64 load_start = NowNs();
    std::optional<std::vector<PBC::Binary>> saved = LoadSaved(directory, path, global, pipeline, key_hex);
    PBC::load_ns.fetch_add(NowNs() - load_start, std::memory_order_relaxed);

    if (saved) {
        std::vector<VkPipelineBinaryKeyKHR> keys(saved->size(), {VK_STRUCTURE_TYPE_PIPELINE_BINARY_KEY_KHR});
        std::vector<VkPipelineBinaryDataKHR> datas(saved->size());
        for (std::size_t i = 0; i < saved->size(); ++i) {
            const PBC::Binary& binary = (*saved)[i];
            keys[i].keySize = static_cast<u32>(binary.key.size());
            std::copy(binary.key.begin(), binary.key.end(), keys[i].key);
            datas[i].dataSize = binary.data.size();
            // The Vulkan field is not const, though the data is only input here. The pointers lead
            // into saved, which must live until the driver has made the handles.
            datas[i].pData = const_cast<u8*>(binary.data.data());
        }
        VkPipelineBinaryKeysAndDataKHR keys_and_data{};
        keys_and_data.binaryCount = static_cast<u32>(saved->size());
        keys_and_data.pPipelineBinaryKeys = keys.data();
        keys_and_data.pPipelineBinaryData = datas.data();
        VkPipelineBinaryCreateInfoKHR create{VK_STRUCTURE_TYPE_PIPELINE_BINARY_CREATE_INFO_KHR};
        create.pKeysAndDataInfo = &keys_and_data;
        handles.assign(saved->size(), VK_NULL_HANDLE);
        VkPipelineBinaryHandlesInfoKHR handles_info{VK_STRUCTURE_TYPE_PIPELINE_BINARY_HANDLES_INFO_KHR};
        handles_info.pipelineBinaryCount = static_cast<u32>(handles.size());
        handles_info.pPipelineBinaries = handles.data();
        const u64 handles_start = NowNs();
        const VkResult handles_result = d.vkCreatePipelineBinariesKHR(device, &create, nullptr, &handles_info);
        PBC::handles_ns.fetch_add(NowNs() - handles_start, std::memory_order_relaxed);

        VkResult restore_result = handles_result;
        if (handles_result == VK_SUCCESS) {
            // The capture bit is dropped because this creation consumes binaries rather than
            // producing them. The chain runs from binary_info through flags2 to the caller's own
            // chain.
            flags2.flags = static_cast<VkPipelineCreateFlags2KHR>(given.flags);
            VkPipelineBinaryInfoKHR binary_info{VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR};
            binary_info.pNext = &flags2;
            binary_info.binaryCount = static_cast<u32>(handles.size());
            binary_info.pPipelineBinaries = handles.data();
            VkGraphicsPipelineCreateInfo restore = given;
            restore.pNext = &binary_info;
            // No pipeline cache is passed: Vulkan requires a null one both when creating from
            // binaries and when capturing.
            restore_result = CreatePipelineTimed(result_pipeline, d, device, true, {}, restore, true);
            if (restore_result == VK_SUCCESS) {
                PBC::hits.fetch_add(1);
                DestroyBinaries(handles, d, device);
                report();
                return finish(VK_SUCCESS);
            }
        }
        if (result_pipeline != VK_NULL_HANDLE) {
            d.vkDestroyPipeline(device, result_pipeline, nullptr);
            result_pipeline = VK_NULL_HANDLE;
        }
        // The refused record is not deleted; if the compile below can be captured, its binaries
        // are stored over it at the same path.
        PBC::rejected.fetch_add(1);
        DestroyBinaries(handles, d, device);
        saved.reset();
    }

    // Counted once per request, even if the capturing compile fails and an ordinary one follows;
    // compile_count then goes up by 2, as it counts driver calls.
    PBC::compiled.fetch_add(1);
    // capture points at flags2, whose capture bit the restore attempt may have cleared, so it is
    // set again.
    flags2.flags = static_cast<VkPipelineCreateFlags2KHR>(given.flags) | CaptureDataFlag;
    result = CreatePipelineTimed(result_pipeline, d, device, true, {}, capture, false);
    if (result != VK_SUCCESS) {
        PBC::errors.fetch_add(1);
        if (result_pipeline != VK_NULL_HANDLE) {
            d.vkDestroyPipeline(device, result_pipeline, nullptr);
        }
        // Retried without capture and with the caller's own info and cache; this second result is
        // what the caller sees.
        result = CreatePipelineTimed(result_pipeline, d, device, true, cache, given, false);
        report();
        return finish(result);
    }

    // A failure to extract or store only adds to the error count; the pipeline is already made and
    // is returned all the same.
    if (const auto captured = ExtractBinaries(d, device, result_pipeline, handles)) {
        const bool stored = PBC::Store(path, global, pipeline, 0, *captured);
        (stored ? PBC::saved : PBC::errors).fetch_add(1);
    } else {
        PBC::errors.fetch_add(1);
    }
    // Must follow the extraction, as the captured data is gone once released. The pipeline itself
    // stays usable.
    VkReleaseCapturedPipelineDataInfoKHR release{VK_STRUCTURE_TYPE_RELEASE_CAPTURED_PIPELINE_DATA_INFO_KHR};
    release.pipeline = result_pipeline;
    if (d.vkReleaseCapturedPipelineDataKHR(device, &release, nullptr) != VK_SUCCESS) {
        PBC::errors.fetch_add(1);
    }
    DestroyBinaries(handles, d, device);
    report();
    return finish(result);
}

} // namespace Vulkan
