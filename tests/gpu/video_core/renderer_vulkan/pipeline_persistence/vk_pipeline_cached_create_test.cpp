// Cached graphics pipeline creation against a fake device: the pipeline-binary
// entry points answer from a small in-memory driver that records what it was
// asked, so every path (capture, restore, rejection, migration, failures)
// runs without a device that offers pipeline binaries.
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process.h"
#include "runtime_interface.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_selection.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_cached_create.h"

namespace {

namespace fs = std::filesystem;
namespace PBC = Vulkan::PipelineBinaryCache;

// A binary as the fake driver keeps it. A restore compares key and data of each one with what
// Produced gives now, so both have to come back from disk unchanged.
struct FakeBinary {
    std::vector<u8> key;
    std::vector<u8> data;
};

// All state of the fake lives in this one object, so assigning a fresh FakeDriver resets behaviour
// and records together. The first group of members is set by tests, the second is filled in by the
// entry points.
struct FakeDriver {
    // Behaviour.
    u32 capture_count = 2;
    // Goes into the data of the produced binaries but not into their keys. Changing it between two
    // creations acts like a driver update: saved binaries are still found, but no longer match.
    u8 data_seed = 1;
    bool accept_restore = true;
    VkResult key_result = VK_SUCCESS;
    VkResult capture_result = VK_SUCCESS;
    // What happened.
    int plain = 0;
    int captures = 0;
    int restores = 0;
    int releases = 0;
    // The cache passed to each creation call, in call order and including calls that fail. This
    // shows which attempts used the caller's cache and which used none.
    std::vector<VkPipelineCache> caches;
    std::map<u64, bool> pipelines; // handle -> captured
    // Handles that are alive: entries are added on creation and erased on destruction, so whatever
    // remains at the end of a test was leaked.
    std::map<u64, FakeBinary> binaries;
    // Pipelines and binaries draw from the same counter, so no two objects share a handle. It
    // starts above zero because a zero handle would read as null.
    u64 next_handle = 0x1000;
    bool key_saw_capture_flag = false;
};
FakeDriver driver;

const u8 kPipelineKey[20] = {0x0A, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39,
                             0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F, 0xA0, 0xB1, 0xC2, 0xD3};
// The key above in lower-case hex with two digits per byte, so 0x0A is 0a and 0x06 is 06. It has
// to be kept in step with the array, as record file names are built from it.
const std::string kKeyHex = "0ab1c2d3e4f5061728394a5b6c7d8e9fa0b1c2d3";

const VkPipelineCreateFlags2CreateInfoKHR* FindFlags2(const void* next) {
    // Vulkan structures in a pNext chain all begin with sType and pNext, so the chain can be
    // walked through the base type and cast once the type tag matches. The result is null when no
    // such structure is chained.
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_CREATE_FLAGS_2_CREATE_INFO_KHR) {
            return reinterpret_cast<const VkPipelineCreateFlags2CreateInfoKHR*>(s);
        }
    }
    return nullptr;
}

const VkPipelineBinaryInfoKHR* FindBinaryInfo(const void* next) {
    for (auto* s = static_cast<const VkBaseInStructure*>(next); s; s = s->pNext) {
        if (s->sType == VK_STRUCTURE_TYPE_PIPELINE_BINARY_INFO_KHR) {
            return reinterpret_cast<const VkPipelineBinaryInfoKHR*>(s);
        }
    }
    return nullptr;
}

// The result depends only on the index and the current seed: index 1 with seed 1 gives a key
// starting with B1 and 65 bytes of value 2. Capture and restore both call this, so they agree as
// long as the seed is unchanged.
FakeBinary Produced(u32 index) {
    FakeBinary binary;
    binary.key = {static_cast<u8>(0xB0 + index), 1, 2, 3, 4, 5, 6, 7};
    binary.data.assign(64 + index, static_cast<u8>(driver.data_seed + index));
    return binary;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPipelineKey(VkDevice, const VkPipelineCreateInfoKHR* info,
                                              VkPipelineBinaryKeyKHR* key) {
    // The pipeline's create info is expected as the first structure in the chain, and its type is
    // not checked before the cast.
    const auto* graphics = static_cast<const VkGraphicsPipelineCreateInfo*>(info->pNext);
    const auto* flags2 = FindFlags2(graphics->pNext);
    driver.key_saw_capture_flag = flags2 && (flags2->flags & Vulkan::CaptureDataFlag);
    key->keySize = sizeof(kPipelineKey);
    std::memcpy(key->key, kPipelineKey, sizeof(kPipelineKey));
    // The key is filled in even when the result is an error, so a caller that overlooks the result
    // would go on with a usable-looking key.
    return driver.key_result;
}

// What is chained to the create info decides the path: binary info makes it a restore, the capture
// flag without binary info a capture, and neither a plain creation. Each path has its own counter,
// raised before the call can fail.
VKAPI_ATTR VkResult VKAPI_CALL CreateGraphicsPipelines(VkDevice, VkPipelineCache cache, uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks*, VkPipeline* out) {
    EXPECT_EQ(count, 1u);
    driver.caches.push_back(cache);
    bool captured = false;
    if (const auto* binary_info = FindBinaryInfo(infos->pNext)) {
        ++driver.restores;
        const auto* flags2 = FindFlags2(infos->pNext);
        // Vulkan does not allow creating from binaries and capturing in the same call, so the
        // capture flag must be gone by the time a restore is tried.
        EXPECT_TRUE(flags2 && !(flags2->flags & Vulkan::CaptureDataFlag));
        // A restore is accepted when the count and, in order, each key and its data equal what
        // this driver would produce now. The loop ends at the first difference.
        bool known = binary_info->binaryCount == driver.capture_count;
        for (u32 i = 0; known && i < binary_info->binaryCount; ++i) {
            const FakeBinary& have = driver.binaries.at(reinterpret_cast<u64>(binary_info->pPipelineBinaries[i]));
            const FakeBinary want = Produced(i);
            known = have.key == want.key && have.data == want.data;
        }
        if (!driver.accept_restore || !known) {
            // Returns before a handle is made, so a turned-down restore leaves no pipeline to
            // destroy, though it has been counted and its cache recorded.
            return VK_PIPELINE_BINARY_MISSING_KHR;
        }
    } else if (const auto* flags2 = FindFlags2(infos->pNext); flags2 && (flags2->flags & Vulkan::CaptureDataFlag)) {
        ++driver.captures;
        if (driver.capture_result != VK_SUCCESS) {
            return driver.capture_result;
        }
        captured = true;
    } else {
        ++driver.plain;
    }
    const u64 handle = driver.next_handle++;
    driver.pipelines[handle] = captured;
    *out = reinterpret_cast<VkPipeline>(handle);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyPipeline(VkDevice, VkPipeline pipeline, const VkAllocationCallbacks*) {
    // Erasing must remove exactly one entry, so destroying a pipeline twice, or one that was never
    // made, fails the test.
    EXPECT_EQ(driver.pipelines.erase(reinterpret_cast<u64>(pipeline)), 1u);
}

// Binaries come from one of two sources: keys and data read from disk, or a captured pipeline.
// Keys and data are copied, so the caller's buffers may go away after the call.
VKAPI_ATTR VkResult VKAPI_CALL CreatePipelineBinaries(VkDevice, const VkPipelineBinaryCreateInfoKHR* info,
                                                      const VkAllocationCallbacks*,
                                                      VkPipelineBinaryHandlesInfoKHR* handles) {
    std::vector<FakeBinary> made;
    if (info->pKeysAndDataInfo) {
        const VkPipelineBinaryKeysAndDataKHR& kd = *info->pKeysAndDataInfo;
        for (u32 i = 0; i < kd.binaryCount; ++i) {
            const u8* data = static_cast<const u8*>(kd.pPipelineBinaryData[i].pData);
            made.push_back({std::vector<u8>(kd.pPipelineBinaryKeys[i].key,
                                            kd.pPipelineBinaryKeys[i].key + kd.pPipelineBinaryKeys[i].keySize),
                            std::vector<u8>(data, data + kd.pPipelineBinaryData[i].dataSize)});
        }
    } else {
        // The map holds true for pipelines created with the capture flag. Asking any other live
        // pipeline for its binaries fails the check.
        EXPECT_TRUE(driver.pipelines.at(reinterpret_cast<u64>(info->pipeline)));
        // The first call of the usual Vulkan pair: without an array it only reports the count. The
        // second call passes an array of that size and receives the handles.
        if (!handles->pPipelineBinaries) {
            handles->pipelineBinaryCount = driver.capture_count;
            return VK_SUCCESS;
        }
        for (u32 i = 0; i < driver.capture_count; ++i) {
            made.push_back(Produced(i));
        }
    }
    // By now the caller must have set the count to the number of handles it has room for, as the
    // loop below writes one per binary.
    EXPECT_EQ(handles->pipelineBinaryCount, made.size());
    for (u32 i = 0; i < made.size(); ++i) {
        const u64 handle = driver.next_handle++;
        driver.binaries[handle] = made[i];
        handles->pPipelineBinaries[i] = reinterpret_cast<VkPipelineBinaryKHR>(handle);
    }
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPipelineBinaryData(VkDevice, const VkPipelineBinaryDataInfoKHR* info,
                                                     VkPipelineBinaryKeyKHR* key, size_t* size, void* data) {
    const FakeBinary& binary = driver.binaries.at(reinterpret_cast<u64>(info->pipelineBinary));
    key->keySize = static_cast<u32>(binary.key.size());
    std::memcpy(key->key, binary.key.data(), binary.key.size());
    // The key is written on both calls but the data only when a buffer is given. A first call
    // without one gets the size to allocate, which is always written below.
    if (data) {
        EXPECT_GE(*size, binary.data.size());
        std::memcpy(data, binary.data.data(), binary.data.size());
    }
    *size = binary.data.size();
    return VK_SUCCESS;
}

// Releasing leaves the entry marked as captured. Create in the fixture reads that mark after the
// release, so clearing it here would make captures look like plain pipelines.
VKAPI_ATTR VkResult VKAPI_CALL ReleaseCaptured(VkDevice, const VkReleaseCapturedPipelineDataInfoKHR* info,
                                               const VkAllocationCallbacks*) {
    EXPECT_TRUE(driver.pipelines.at(reinterpret_cast<u64>(info->pipeline)));
    ++driver.releases;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL DestroyPipelineBinary(VkDevice, VkPipelineBinaryKHR binary, const VkAllocationCallbacks*) {
    EXPECT_EQ(driver.binaries.erase(reinterpret_cast<u64>(binary)), 1u);
}

// A snapshot of the process-wide counters. They are never reset, so tests take one before and one
// after and compare the difference. The order of the fields is the order of the numbers in the
// expected values below.
struct Counters {
    u64 hits, compiled, rejected, saved, errors;
    static Counters Now() {
        return {PBC::hits.load(), PBC::compiled.load(), PBC::rejected.load(), PBC::saved.load(),
                PBC::errors.load()};
    }
    Counters operator-(const Counters& o) const {
        return {hits - o.hits, compiled - o.compiled, rejected - o.rejected, saved - o.saved, errors - o.errors};
    }
    bool operator==(const Counters&) const = default;
};

// GoogleTest finds this overload by argument type and uses it in failure messages, which would
// otherwise show the struct as raw bytes.
void PrintTo(const Counters& c, std::ostream* os) {
    *os << fmt::format("hits {} compiled {} rejected {} saved {} errors {}", c.hits, c.compiled, c.rejected, c.saved,
                       c.errors);
}

class CachedCreate : public ::testing::Test {
protected:
    void SetUp() override {
        // The driver object outlives the single test, so its records from the test before are
        // dropped first.
        driver = FakeDriver{};
        runtime_disabled_optimizations = 0;
        dispatch.vkGetPipelineKeyKHR = GetPipelineKey;
        dispatch.vkCreateGraphicsPipelines = CreateGraphicsPipelines;
        dispatch.vkDestroyPipeline = DestroyPipeline;
        dispatch.vkCreatePipelineBinariesKHR = CreatePipelineBinaries;
        dispatch.vkGetPipelineBinaryDataKHR = GetPipelineBinaryData;
        dispatch.vkReleaseCapturedPipelineDataKHR = ReleaseCaptured;
        dispatch.vkDestroyPipelineBinaryKHR = DestroyPipelineBinary;
        // A global key of 16 bytes, 60 to 6F. A size above zero is what turns the saved binaries
        // on; one test sets it back to 0.
        global.keySize = 16;
        for (u32 i = 0; i < 16; ++i) {
            global.key[i] = static_cast<u8>(0x60 + i);
        }
    }
    // Checks for every test that each pipeline and binary handle was destroyed, on the failing
    // paths as well as on the good ones.
    void TearDown() override {
        EXPECT_TRUE(driver.binaries.empty()) << "binary handles left";
        EXPECT_TRUE(driver.pipelines.empty()) << "pipelines left";
        runtime_disabled_optimizations = 0;
    }

    fs::path Dir() const { return fs::path{temp.path()} / "pipeline-binaries"; }
    // The name a record is stored under now: the key's hex alone, without the prefix seen in the
    // migration test.
    fs::path Plain() const { return Dir() / (kKeyHex + ".bin"); }

    // Returns whether the pipeline handed back was captured.
    bool Create() {
        auto [result, pipeline] = Vulkan::CreateCachedGraphicsPipeline(device, cache, info, key, global, Dir(),
                                                                       dispatch);
        EXPECT_EQ(result, vk::Result::eSuccess);
        EXPECT_TRUE(pipeline);
        // The mark is read before the function returns, because the owning handle then destroys
        // the pipeline and erases its entry from the map.
        return driver.pipelines.at(reinterpret_cast<u64>(static_cast<VkPipeline>(*pipeline)));
    }

    kwtest::TempDir temp;
    Vulkan::PipelineDispatch dispatch{};
    // Made-up handles that are passed around but never followed. The cache is not null, so the
    // recorded calls can tell the caller's cache from no cache.
    vk::Device device{reinterpret_cast<VkDevice>(0x77)};
    vk::PipelineCache cache{reinterpret_cast<VkPipelineCache>(0x88)};
    vk::GraphicsPipelineCreateInfo info{};
    Vulkan::GraphicsPipelineKey key{};
    vk::PipelineBinaryKeyKHR global{};
};

TEST_F(CachedCreate, PlainWithoutGlobalKey) {
    // Without a global key nothing can be saved or restored: the creation is plain, uses the
    // caller's cache, moves none of the counters and makes no directory. The time spent in the
    // driver is still added up.
    global.keySize = 0;
    const Counters before = Counters::Now();
    const u64 driver_ns = Vulkan::g_kw_pipeline_driver_ns.load();
    EXPECT_FALSE(Create());
    EXPECT_EQ(driver.plain, 1);
    EXPECT_EQ(driver.caches, std::vector<VkPipelineCache>{cache});
    EXPECT_EQ(Counters::Now() - before, (Counters{}));
    EXPECT_GT(Vulkan::g_kw_pipeline_driver_ns.load(), driver_ns);
    EXPECT_FALSE(fs::exists(Dir()));
}

TEST_F(CachedCreate, CaptureThenRestore) {
    Counters before = Counters::Now();
    // The captured pipeline is itself handed back, so the first run needs one creation call and
    // not a second one without the flag.
    EXPECT_TRUE(Create());
    EXPECT_TRUE(driver.key_saw_capture_flag);
    // One compiled and one saved; in the second half one hit and nothing else.
    EXPECT_EQ(Counters::Now() - before, (Counters{0, 1, 0, 1, 0}));
    EXPECT_EQ(driver.captures, 1);
    EXPECT_EQ(driver.releases, 1);
    // Captured and restored pipelines never use the caller's cache.
    EXPECT_EQ(driver.caches, std::vector<VkPipelineCache>{VK_NULL_HANDLE});
    ASSERT_TRUE(fs::exists(Plain()));

    before = Counters::Now();
    EXPECT_FALSE(Create());
    EXPECT_EQ(Counters::Now() - before, (Counters{1, 0, 0, 0, 0}));
    EXPECT_EQ(driver.captures, 1);
    EXPECT_EQ(driver.restores, 1);
    EXPECT_EQ(driver.caches.back(), VK_NULL_HANDLE);
}

// The inline form must serve the capture path too: both binaries lie in the pipeline's own record
// and no shared directory appears.
TEST_F(CachedCreate, InlineRecordWithBit61) {
    runtime_disabled_optimizations = Vulkan::SharedBinariesOffBit;
    EXPECT_TRUE(Create());
    const auto record = PBC::ParseRecord(*PBC::ReadFile(Plain()));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->kind, 1u);
    EXPECT_EQ(record->binaries.size(), 2u);
    EXPECT_FALSE(fs::exists(Dir() / "shared"));
}

TEST_F(CachedCreate, RejectedRestoreCapturesAgain) {
    EXPECT_TRUE(Create());
    const std::vector<u8> first = *PBC::ReadFile(Plain());
    driver.data_seed = 9; // a driver update: the saved binaries no longer match
    const Counters before = Counters::Now();
    EXPECT_TRUE(Create());
    // One creation counts as rejected for the failed restore, then as compiled and saved for the
    // capture that follows it.
    EXPECT_EQ(Counters::Now() - before, (Counters{0, 1, 1, 1, 0}));
    EXPECT_EQ(driver.captures, 2);
    // The binary keys are the same as before, but the record refers to the data by hash, so new
    // data gives a new record.
    EXPECT_NE(*PBC::ReadFile(Plain()), first);
    // The next run restores the new capture.
    EXPECT_FALSE(Create());
}

TEST_F(CachedCreate, CaptureOfTooManyBinariesStoresNothing) {
    // One more than a record can hold. The pipeline is still good and is handed back, and the
    // captured data still released; only the saving is given up and counted as an error.
    driver.capture_count = 33;
    const Counters before = Counters::Now();
    EXPECT_TRUE(Create());
    EXPECT_EQ(Counters::Now() - before, (Counters{0, 1, 0, 0, 1}));
    EXPECT_EQ(driver.releases, 1);
    EXPECT_FALSE(fs::exists(Plain()));
}

TEST_F(CachedCreate, FailuresFallBackToThePlainCreation) {
    driver.key_result = VK_ERROR_OUT_OF_HOST_MEMORY;
    Counters before = Counters::Now();
    EXPECT_FALSE(Create());
    EXPECT_EQ(Counters::Now() - before, (Counters{0, 1, 0, 0, 1}));
    // Without a pipeline key neither a restore nor a capture is tried, so the only creation call
    // is the plain one with the caller's cache.
    EXPECT_EQ(driver.caches, std::vector<VkPipelineCache>{cache});

    // Starting over within the test loses no handles, since Create has already destroyed the
    // pipeline it made.
    driver = FakeDriver{};
    driver.capture_result = VK_ERROR_INITIALIZATION_FAILED;
    before = Counters::Now();
    EXPECT_FALSE(Create());
    EXPECT_EQ(Counters::Now() - before, (Counters{0, 1, 0, 0, 1}));
    // Two calls: the capture that failed, made without a cache, and then the plain creation with
    // the caller's. No pipeline was captured, so nothing is released.
    EXPECT_EQ(driver.caches, (std::vector<VkPipelineCache>{VK_NULL_HANDLE, cache}));
    EXPECT_EQ(driver.releases, 0);
    EXPECT_FALSE(fs::exists(Plain()));
}

TEST_F(CachedCreate, MigratesPrefixedRecords) {
    std::vector<PBC::Binary> binaries;
    for (u32 i = 0; i < driver.capture_count; ++i) {
        // The same content the fake driver would produce, so the restore from the migrated record
        // is accepted.
        binaries.push_back({Produced(i).key, Produced(i).data, 0});
    }
    const std::vector<u8> global_bytes = PBC::KeyBytes(global);
    const std::vector<u8> pipeline_bytes(kPipelineKey, kPipelineKey + sizeof(kPipelineKey));
    // An earlier form of the name, with 16 hex digits before the key. The record holds the same
    // number as its value, and Decode compares that value.
    ASSERT_TRUE(PBC::Save(Dir() / ("0123456789abcdef_" + kKeyHex + ".bin"),
                          PBC::Encode(global_bytes, pipeline_bytes, 0x0123456789abcdefull, binaries)));
    // This prefix cannot be read as a hex number. The file's presence must cause neither a
    // rejection nor an error.
    ASSERT_TRUE(PBC::Save(Dir() / ("zzzzzzzzzzzzzzzz_" + kKeyHex + ".bin"),
                          PBC::Encode(global_bytes, pipeline_bytes, 0, binaries)));
    const Counters before = Counters::Now();
    EXPECT_FALSE(Create());
    EXPECT_EQ(Counters::Now() - before, (Counters{1, 0, 0, 0, 0}));
    EXPECT_EQ(driver.captures, 0);
    // The record now also exists under the plain name with the value 0, so a later run finds it
    // directly. The prefixed file is left in place.
    EXPECT_TRUE(PBC::Load(Plain(), global_bytes, pipeline_bytes, 0));
    EXPECT_TRUE(fs::exists(Dir() / ("0123456789abcdef_" + kKeyHex + ".bin")));
}

TEST_F(CachedCreate, ReportsEvery256Pipelines) {
    EXPECT_TRUE(Create());
    const u64 built = PBC::hits.load() + PBC::compiled.load();
    // Each creation adds one to hits plus compiled. With 3 left over from 256, the loop runs 252
    // times and stops at 255, so the next creation reaches a multiple of 256 and prints the
    // report.
    for (u64 n = built % 256; n != 255; ++n) {
        Create();
    }
    testing::internal::CaptureStdout();
    Create();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ((PBC::hits.load() + PBC::compiled.load()) % 256, 0u);
    EXPECT_EQ(out.rfind("Pipeline binary cache: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nPipeline binaries: "), std::string::npos) << out;
    // The creation after the report must be silent again.
    testing::internal::CaptureStdout();
    Create();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
