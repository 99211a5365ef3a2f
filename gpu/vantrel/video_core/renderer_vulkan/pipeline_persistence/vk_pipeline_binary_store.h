// Where pipeline binaries live on disk and how they are written: one "GPB1"
// record per pipeline in the binary directory (named by the driver's
// pipeline key in lowercase hexadecimal), each distinct binary once in its
// "shared" subdirectory, crash-safe writes through a temporary file and a
// rename, the background conversion of inline records into shared storage,
// and the process-wide statistics of the binary path.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_record.h"

namespace Vulkan {

// Bit 61 of runtime_disabled_optimizations: shared storage off (records are
// written inline and no conversion runs). Read at every store and start.
inline constexpr u64 SharedBinariesOffBit = u64{1} << 61;

// The per-serial cache directory, then "pipeline-binaries".
std::filesystem::path PipelineBinaryDirectory();

// Prints the two statistics lines of the binary path.
void ReportPipelineBinaryCache();

// The conversion thread "kilnward:BinaryConvert"; stopping it ends its walk
// at the next entry. Destroying the holder stops and joins it.
class BinaryConversion {
public:
    explicit BinaryConversion(std::filesystem::path directory);
    ~BinaryConversion();
    BinaryConversion(const BinaryConversion&) = delete;
    BinaryConversion& operator=(const BinaryConversion&) = delete;

    void Stop();
    bool Running() const;

private:
    struct State;
    std::unique_ptr<State> state;
};

// The pipeline cache's start and stop of its conversion holder: nothing is
// started when bit 61 is set, the device has no global binary key or the
// cache is switched off.
void StartBinaryConversion(std::unique_ptr<BinaryConversion>& holder, u32 global_key_size,
                           const std::filesystem::path& directory);
void StopBinaryConversion(std::unique_ptr<BinaryConversion>& holder);

namespace PipelineBinaryCache {

// Process-wide, from 0, never reset; read without a lock by the reports.
extern std::atomic<u64> hits;
extern std::atomic<u64> compiled;
extern std::atomic<u64> rejected;
extern std::atomic<u64> saved;
extern std::atomic<u64> errors;
extern std::atomic<u64> restore_ns;
extern std::atomic<u64> restore_count;
extern std::atomic<u64> compile_ns;
extern std::atomic<u64> compile_count;
extern std::atomic<u64> key_ns;
extern std::atomic<u64> load_ns;
extern std::atomic<u64> handles_ns;
extern std::atomic<u64> shared_written;
extern std::atomic<u64> shared_reused;
extern std::atomic<u64> shared_bytes;
extern std::atomic<u64> temp_sequence;

// The whole file when it opens and holds 1 byte to 64 MiB.
std::optional<std::vector<u8>> ReadFile(const std::filesystem::path& path);
// directory / "shared" / "{:016x}.bin" of the XXH3 of global key, binary key
// and the data hash as 8 little-endian bytes.
std::filesystem::path SharedPath(const std::filesystem::path& directory, std::span<const u8> global_key,
                                 std::span<const u8> binary_key, u64 data_hash);
// A pipeline's binaries with their data, following a kind-2 record into
// shared storage; one missing or mismatching shared file fails the whole load.
std::optional<std::vector<Binary>> Load(const std::filesystem::path& path, std::span<const u8> global_key,
                                        std::span<const u8> pipeline_key, u64 value);
// Writes path.T.N.tmp, syncs it to the device and renames it onto path, then
// syncs the directory: the target is always absent, complete old or complete
// new, also across a power loss. False (leaving nothing) for 0 bytes or more
// than 64 MiB and on any I/O failure.
bool Save(const std::filesystem::path& path, std::span<const u8> bytes);
// Shared unless bit 61 is set, inline otherwise.
bool Store(const std::filesystem::path& path, std::span<const u8> global_key, std::span<const u8> pipeline_key,
           u64 value, std::span<const Binary> binaries);
// Each binary into shared storage (reused when present with the same data),
// then a kind-2 record at path; a shared file that cannot be written stops
// before the record is touched.
bool StoreShared(const std::filesystem::path& path, std::span<const u8> global_key, std::span<const u8> pipeline_key,
                 u64 value, std::span<const Binary> binaries);

struct Conversion {
    u64 converted = 0;
    s64 freed_bytes = 0;
};
// Rewrites the directory's inline records (not recursively) into shared storage.
Conversion ConvertToShared(const std::filesystem::path& directory, const std::function<bool()>& stop);

} // namespace PipelineBinaryCache
} // namespace Vulkan
