/*
 * Keeps the binaries of each pipeline on disk as checked records and fetches them back. Unless
 * shared storage is switched off, a store hashes each binary, puts it into a file named from its
 * keys and hash, then writes a small record that refers to those files; a load follows the
 * references and fails as a whole if one piece does not match. Both use one bounded read and one
 * write through a temporary file. A low-priority thread rewrites inline records with the same
 * store routine, and global atomic counters collect what the reports print.
 */
#include "video_core/renderer_vulkan/pipeline_persistence/vk_pipeline_binary_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/durable_file.h"
#include "common/logging/log.h"
#include "common/thread.h"
#include "emulator_settings.h"
#include "kw_toggle.h"
#include "video_core/cache_storage.h"

namespace fs = std::filesystem;

namespace Vulkan {
namespace PipelineBinaryCache {

std::atomic<u64> hits{0};
std::atomic<u64> compiled{0};
std::atomic<u64> rejected{0};
std::atomic<u64> saved{0};
std::atomic<u64> errors{0};
std::atomic<u64> restore_ns{0};
std::atomic<u64> restore_count{0};
std::atomic<u64> compile_ns{0};
std::atomic<u64> compile_count{0};
std::atomic<u64> key_ns{0};
std::atomic<u64> load_ns{0};
std::atomic<u64> handles_ns{0};
std::atomic<u64> shared_written{0};
std::atomic<u64> shared_reused{0};
std::atomic<u64> shared_bytes{0};
std::atomic<u64> temp_sequence{0};

namespace {

// The single binary of a shared file, which must be exactly {key, data} with
// that data hash.
bool MatchesShared(const std::optional<std::vector<Binary>>& loaded, std::span<const u8> key, u64 hash) {
    // The hash is computed again from the data, since a binary decoded from an inline record
    // carries hash 0.
    return loaded && loaded->size() == 1 && std::ranges::equal((*loaded)[0].key, key) && !(*loaded)[0].data.empty() &&
           Hash((*loaded)[0].data) == hash;
}

} // namespace

std::optional<std::vector<u8>> ReadFile(const fs::path& path) {
    std::vector<u8> bytes;
    const Common::FS::ReadResult read = Common::FS::ReadBounded(path, MaxRecordSize, bytes);
    if (!read.status && read.status.step == Common::FS::FileStep::Type) {
        // A directory where a record belongs is never replaced by the new
        // record's rename, so it would cost a compile at every start; it
        // goes, as does a FIFO or a link to a device.
        LOG_WARNING("Render", "Pipeline binaries: {} is not a regular file; {}", path.string(),
                    Common::FS::RemoveInTheWay(path));
        return std::nullopt;
    }
    if (read.too_large) {
        LOG_WARNING("Render", "Pipeline binaries: {} is {} bytes, over the limit; skipped", path.string(), read.size);
    }
    if (!read || bytes.empty()) {
        return std::nullopt;
    }
    return bytes;
}

fs::path SharedPath(const fs::path& directory, std::span<const u8> global_key, std::span<const u8> binary_key,
                    u64 data_hash) {
    // The name is only a 64-bit digest of the three parts, so a file found under it proves nothing
    // by itself: Load has the keys compared by Decode and the data hash compared by MatchesShared.
    std::vector<u8> bytes;
    bytes.reserve(global_key.size() + binary_key.size() + sizeof(data_hash));
    bytes.insert(bytes.end(), global_key.begin(), global_key.end());
    bytes.insert(bytes.end(), binary_key.begin(), binary_key.end());
    u8 hash_bytes[sizeof(data_hash)];
    std::memcpy(hash_bytes, &data_hash, sizeof(data_hash));
    bytes.insert(bytes.end(), hash_bytes, hash_bytes + sizeof(data_hash));
    return directory / "shared" / fmt::format("{:016x}.bin", Hash(bytes));
}

std::optional<std::vector<Binary>> Load(const fs::path& path, std::span<const u8> global_key,
                                        std::span<const u8> pipeline_key, u64 value) {
    const std::optional<std::vector<u8>> bytes = ReadFile(path);
    if (!bytes) {
        return std::nullopt;
    }
    std::optional<std::vector<Binary>> binaries = Decode(*bytes, global_key, pipeline_key, value);
    if (!binaries) {
        return std::nullopt;
    }
    for (Binary& binary : *binaries) {
        if (!binary.data.empty()) {
            continue;
        }
        const fs::path shared = SharedPath(path.parent_path(), global_key, binary.key, binary.hash);
        // A shared file is itself a record whose pipeline key is the binary's key and whose value
        // is 0. As StoreShared writes it inline, the nested call finds the data present and goes
        // no deeper.
        std::optional<std::vector<Binary>> loaded = Load(shared, global_key, binary.key, 0);
        if (!MatchesShared(loaded, binary.key, binary.hash)) {
            return std::nullopt;
        }
        binary.data = std::move((*loaded)[0].data);
    }
    return binaries;
}

bool Save(const fs::path& path, std::span<const u8> bytes) {
    // Encode and EncodeShared return no bytes when something is out of bounds, and this test turns
    // that into a failed save. The upper limit is the one ReadFile applies, so nothing is written
    // that would be too large to read back.
    if (bytes.empty() || bytes.size() > MaxRecordSize) {
        return false;
    }
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            return false;
        }
    }
    const u64 sequence = temp_sequence.fetch_add(1);
    const s64 now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The suffix keeps the file in the target's directory for the rename, and the sequence number
    // keeps two threads apart within one clock tick. "ab.bin" becomes "ab.bin.5000.3.tmp", which
    // the ".bin" filter of ConvertToShared passes over.
    fs::path temp = path;
    temp += fmt::format(".{}.{}.tmp", now, sequence);
    // A failed directory sync leaves the new record in place; only its
    // survival of a power loss is uncertain, and a lost record is compiled
    // again.
    const Common::FS::FileResult result = Common::FS::WriteDurably(path, temp, bytes);
    return result || result.step == Common::FS::FileStep::SyncDirectory;
}

bool Store(const fs::path& path, std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
           std::span<const Binary> binaries) {
    if (KwToggle::Disabled(SharedBinariesOffBit)) {
        return Save(path, Encode(global_key, pipeline_key, value, binaries));
    }
    return StoreShared(path, global_key, pipeline_key, value, binaries);
}

bool StoreShared(const fs::path& path, std::span<const u8> global_key, std::span<const u8> pipeline_key, u64 value,
                 std::span<const Binary> binaries) {
    const fs::path directory = path.parent_path();
    // Shared files are written before the record that refers to them. If the process ends in
    // between, unreferenced shared files may remain, but no record points to a file that was not
    // yet written.
    for (const Binary& binary : binaries) {
        const u64 hash = Hash(binary.data);
        const fs::path shared = SharedPath(directory, global_key, binary.key, hash);
        const std::optional<std::vector<Binary>> present = Load(shared, global_key, binary.key, 0);
        // The bytes themselves are compared, not just the hash. A damaged or foreign file under
        // this name fails to load or differs, and is then overwritten below. A binary listed twice
        // is written once and counted as reused the second time.
        if (present && present->size() == 1 && (*present)[0].data == binary.data) {
            shared_reused.fetch_add(1);
            continue;
        }
        const Binary single{binary.key, binary.data, hash};
        const std::vector<u8> record = Encode(global_key, binary.key, 0, std::span{&single, 1});
        if (!Save(shared, record)) {
            return false;
        }
        shared_written.fetch_add(1);
        // Counts the whole record with its framing, not just the data, because ConvertToShared
        // sets this figure against file sizes.
        shared_bytes.fetch_add(record.size());
    }
    return Save(path, EncodeShared(global_key, pipeline_key, value, binaries));
}

Conversion ConvertToShared(const fs::path& directory, const std::function<bool()>& stop) {
    Conversion result;
    std::error_code ec;
    fs::directory_iterator it{directory, ec};
    for (; !ec && it != fs::directory_iterator{}; it.increment(ec)) {
        if (stop && stop()) {
            break;
        }
        const fs::directory_entry& entry = *it;
        std::error_code type_ec;
        if (entry.path().extension() != ".bin" || !entry.is_regular_file(type_ec)) {
            continue;
        }
        const std::optional<std::vector<u8>> bytes = ReadFile(entry.path());
        if (!bytes) {
            continue;
        }
        const std::optional<ParsedRecord> record = ParseRecord(*bytes);
        if (!record || record->kind != KindInline) {
            continue;
        }
        const u64 before = shared_bytes.load();
        // The entry is both source and target: its content is already in memory, and the final
        // rename puts the kind-2 record under the same name. The value is carried over, since
        // Decode would refuse the record under another one.
        if (!StoreShared(entry.path(), record->global_key, record->pipeline_key, record->value, record->binaries)) {
            continue;
        }
        std::error_code size_ec;
        const u64 new_size = fs::file_size(entry.path(), size_ec);
        result.converted += 1;
        // Old size minus new record size minus new shared bytes. An inline record of 1000000 bytes
        // that adds 999900 shared bytes and leaves a 200-byte record frees -100, hence the signed
        // type; if its binaries were already shared, it frees 999800.
        result.freed_bytes += static_cast<s64>(bytes->size()) + static_cast<s64>(before) -
                              static_cast<s64>(size_ec ? 0 : new_size) - static_cast<s64>(shared_bytes.load());
    }
    return result;
}

} // namespace PipelineBinaryCache

fs::path PipelineBinaryDirectory() {
    return Storage::CacheDirectory() / "pipeline-binaries";
}

void ReportPipelineBinaryCache() {
    using namespace PipelineBinaryCache;
    // Mean in milliseconds: 6000000 ns over 4 calls gives 1.5. A count of 0 divides by 1, so an
    // unused path prints 0.000.
    const auto per = [](u64 ns, u64 count) {
        return static_cast<double>(ns) / 1'000'000.0 / static_cast<double>(count == 0 ? 1 : count);
    };
    std::printf("Pipeline binary cache: %llu hits, %llu compiled, %llu rejected, %llu saved, %llu cache errors "
                "(restore %.3f ms, compile %.3f ms each)\n",
                static_cast<unsigned long long>(hits.load()), static_cast<unsigned long long>(compiled.load()),
                static_cast<unsigned long long>(rejected.load()), static_cast<unsigned long long>(saved.load()),
                static_cast<unsigned long long>(errors.load()), per(restore_ns.load(), restore_count.load()),
                per(compile_ns.load(), compile_count.load()));
    std::printf("Pipeline binaries: %llu shared binaries written, %llu already shared\n",
                static_cast<unsigned long long>(shared_written.load()),
                static_cast<unsigned long long>(shared_reused.load()));
    std::fflush(stdout);
}

struct BinaryConversion::State {
    std::jthread thread;
};

BinaryConversion::BinaryConversion(fs::path directory) : state{std::make_unique<State>()} {
    // The thread owns its copy of the directory, so the caller's path may go away. The stop token
    // comes from the jthread itself and is polled once per directory entry, so a stop waits for
    // the record in progress.
    state->thread = std::jthread{[directory = std::move(directory)](std::stop_token token) {
        Common::SetCurrentThreadName("kilnward:BinaryConvert");
        Common::SetCurrentThreadPriority(Common::ThreadPriority::Low);
        const auto start = std::chrono::steady_clock::now();
        const PipelineBinaryCache::Conversion result =
            PipelineBinaryCache::ConvertToShared(directory, [&token] { return token.stop_requested(); });
        if (result.converted == 0) {
            return;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("Pipeline binaries: %llu files moved to shared storage, %.0f MB freed in %.1f s\n",
                    static_cast<unsigned long long>(result.converted),
                    static_cast<double>(result.freed_bytes) / 1048576.0, seconds);
        std::fflush(stdout);
    }};
}

BinaryConversion::~BinaryConversion() {
    Stop();
}

void BinaryConversion::Stop() {
    // After the join the thread is no longer joinable, so a second Stop, such as the destructor's
    // after StopBinaryConversion, does nothing.
    if (state->thread.joinable()) {
        state->thread.request_stop();
        state->thread.join();
    }
}

bool BinaryConversion::Running() const {
    // Stays true after the walk has ended by itself, until Stop joins the thread.
    return state->thread.joinable();
}

void StartBinaryConversion(std::unique_ptr<BinaryConversion>& holder, u32 global_key_size,
                           const fs::path& directory) {
    if (KwToggle::Disabled(SharedBinariesOffBit) || global_key_size == 0 ||
        !EmulatorSettingsImpl::IsPipelineCacheEnabled()) {
        return;
    }
    // The old thread is joined before a new one starts, so two walks from one holder do not
    // rewrite the same records together.
    StopBinaryConversion(holder);
    holder = std::make_unique<BinaryConversion>(directory);
}

void StopBinaryConversion(std::unique_ptr<BinaryConversion>& holder) {
    if (holder) {
        holder->Stop();
        holder.reset();
    }
}

} // namespace Vulkan
