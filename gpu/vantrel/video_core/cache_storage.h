// The blob store of the persistent shader and pipeline cache: one directory
// per game serial below the user cache directory, one file per named blob,
// grouped into types by file extension. Writes run on one background I/O
// thread (producers never wait for the disk) and land by rename after an
// fsync, so a reader sees a whole old or a whole new file, also after a power
// loss; a write that fails (a full disk) keeps the old file and costs only a
// warning. Reads are synchronous and bounded in size.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/types.h"

namespace Storage {

enum class BlobType : u32 {
    ShaderMeta = 0,   // "meta": shader meta records
    ShaderSpirv = 1,  // "spv": SPIR-V of shader permutations
    PipelineData = 2, // "key": pipeline records
    Control = 3,      // "bin": start-up control blobs
    Validation = 4,   // "valid": records of modules that passed the SPIR-V validator
};

// The largest blob read: a larger file is skipped as damaged, so that no
// file makes a reader allocate without bound (the pipeline-binary files
// have the same limit).
inline constexpr u64 MaxBlobSize = u64{64} << 20;

// The extension without its dot; any other value is a programming error.
const char* GetBlobFileExtension(BlobType type);

// The cache user directory joined with the game serial, made safe as one
// path component.
std::filesystem::path CacheDirectory();
// The serial as it names a directory: letters, digits, '-' and '_' stay,
// every other byte becomes '_', so no serial leads outside the cache
// directory.
std::string SerialDirectoryName(std::string_view serial);

// Queues a whole-blob write of the file at path (the type's extension is
// applied by the write) for the I/O thread; returns true.
template <typename T>
bool WriteVector(BlobType type, std::filesystem::path&& path, std::vector<T>&& data);
// Applies the type's extension to path in place and reads the whole file;
// a missing file, a file over MaxBlobSize and a read error give an empty
// vector (the last two with a warning; a missing record with an error, a
// missing control blob, which a new store lacks, with an info line), bytes
// past the last whole element are ignored.
template <typename T>
void LoadVector(BlobType type, std::filesystem::path& path, std::vector<T>& out);

class DataBase {
public:
    DataBase() = default;
    ~DataBase();
    DataBase(const DataBase&) = delete;
    DataBase& operator=(const DataBase&) = delete;

    // Creates the directory when missing (failures are thrown) and starts the
    // I/O thread. No effect while open.
    void Open();
    // Performs every queued write, stops the I/O thread and closes. No effect
    // while closed.
    void Close();
    // Close with a bounded drain: the writes still queued when the limit ran
    // out (0 once closed). On expiry the store stays open and its thread
    // keeps writing.
    u32 CloseWithin(std::chrono::milliseconds limit);
    // Removes every regular file of the directory; subdirectories stay.
    void Clear();

    // False, and nothing queued, while closed.
    bool Save(BlobType type, const std::string& name, std::vector<u8>&& data);
    bool Save(BlobType type, const std::string& name, std::vector<u32>&& data);
    // Removes the blob, after the writes queued before; nothing while closed.
    void Remove(BlobType type, const std::string& name);
    // Leaves out untouched while closed.
    void Load(BlobType type, const std::string& name, std::vector<u8>& out);
    void Load(BlobType type, const std::string& name, std::vector<u32>& out);

    // Entries whose extension text ends with the type's extension (so
    // x.nometa counts as meta); 0 when the directory cannot be walked.
    u64 CountBlobs(BlobType type);
    // Names of the entries whose extension is exactly the type's; empty while
    // closed.
    std::vector<std::string> ListBlobs(BlobType type);
    // Each blob of the type (extension rule of CountBlobs) moved into visit,
    // in directory order, with its name (the file name without extension);
    // stop, when set, is asked before each entry. A blob over MaxBlobSize or
    // one that cannot be read is visited empty. A directory that cannot be
    // opened is thrown.
    void ForEachBlob(BlobType type, const std::function<void(const std::string&, std::vector<u8>&&)>& visit,
                     const std::function<bool()>& stop = {});
    void ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& visit,
                     const std::function<bool()>& stop = {});

    bool ConcurrentReads() const { return true; }
    void FinishPreload() {}

    bool IsOpened() const { return opened; }
    const std::filesystem::path& GetCachePath() const { return cache_path; }

private:
    std::jthread io_thread;
    std::filesystem::path cache_path;
    bool opened = false;
};

// The window's close: the process store closed within `limit`, or a line
// with the number of writes it drops.
void CloseAtExit(std::chrono::milliseconds limit);

// The body of the I/O thread: sleeps until writes are queued, then performs
// them one at a time in submission order. A stop ends it once the queue is
// empty, so writes queued before Close or exit are kept.
void ProcessIO(const std::stop_token& stop);

} // namespace Storage
