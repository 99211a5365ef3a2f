#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <type_traits>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/durable_file.h"
#include "common/elf_info.h"
#include "common/error.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/thread.h"
#include "common/unique_function.h"
#include "video_core/cache_storage.h"

namespace Storage {
namespace {

namespace fs = std::filesystem;

// The process-wide write queue, shared by every caller of Save.
std::deque<Common::UniqueFunction<void>> io_requests;
std::mutex request_mutex;
std::mutex submit_mutex;
std::condition_variable_any io_cv;
// Woken under submit_mutex when the last queued write is done.
std::condition_variable_any idle_cv;
std::atomic<u32> num_requests{0};

bool HasTypeSuffix(const fs::path& path, BlobType type) {
    return path.extension().string().ends_with(GetBlobFileExtension(type));
}

// The I/O thread's record of failed writes, so that a full disk does not
// flood the log: the first failure with an error prints, then one in 100.
// Reset while no I/O thread runs.
struct WriteFailures {
    int error = 0;
    u64 repeats = 0;
};
WriteFailures write_failures;

void NoteWriteFailure(const fs::path& file, const Common::FS::FileResult& result) {
    WriteFailures& log = write_failures;
    if (result.error != log.error) {
        log = {result.error, 0};
    } else if (++log.repeats % 100 != 0) {
        return;
    }
    const std::string repeats =
        log.repeats == 0 ? std::string{} : fmt::format(" ({} more writes failed the same way)", log.repeats);
    if (result.step == Common::FS::FileStep::SyncDirectory) {
        // The new content is in place; only its survival of a power loss is
        // not certain.
        LOG_WARNING("Render", "Shader cache: {} was written but its directory could not be synced ({}){}",
                    Common::FS::PathToUTF8String(file), result.Text(), repeats);
        return;
    }
    LOG_WARNING("Render", "Shader cache: write of {} failed ({}); the previous file is kept{}",
                Common::FS::PathToUTF8String(file), result.Text(), repeats);
}

template <typename T>
void WriteBlob(BlobType type, const fs::path& path, const std::vector<T>& data) {
    fs::path final_path = path;
    final_path.replace_extension(GetBlobFileExtension(type));
    fs::path temp_path = final_path;
    temp_path += ".tmp";
    const std::span<const u8> bytes{reinterpret_cast<const u8*>(data.data()), data.size() * sizeof(T)};
    const Common::FS::FileResult result = Common::FS::WriteDurably(final_path, temp_path, bytes);
    if (result) {
        write_failures = {};
    } else {
        NoteWriteFailure(final_path, result);
    }
}

// Reads one blob file whole, within the size limit. A missing file, a file
// over the limit and a read error give an empty vector, each with its line;
// false only when the file could not be opened. A blob that may simply not
// be there yet (a control blob of a new or cleared store) is missing with an
// info line; a missing record that another names is an error.
template <typename T>
bool ReadBlob(const fs::path& path, std::vector<T>& out, bool may_be_absent = false) {
    std::vector<u8> bytes;
    const Common::FS::ReadResult read = Common::FS::ReadBounded(path, MaxBlobSize, bytes);
    out.clear();
    if (may_be_absent && !read.status && read.status.step == Common::FS::FileStep::Open &&
        read.status.error == ENOENT) {
        LOG_INFO("Render", "Shader cache: no {} yet; a new store starts", Common::FS::PathToUTF8String(path));
        return false;
    }
    if (!read.status && read.status.step == Common::FS::FileStep::Open) {
        LOG_ERROR("Common.Filesystem", "Failed to open the file at path={}, error_message={}",
                  Common::FS::PathToUTF8String(path), Common::NativeErrorToString(read.status.error));
        return false;
    }
    if (read.too_large) {
        LOG_WARNING("Render", "Shader cache: {} is {} bytes, over the 64 MiB limit; skipped",
                    Common::FS::PathToUTF8String(path), read.size);
        return true;
    }
    if (!read.status && read.status.step == Common::FS::FileStep::Type) {
        // A directory, a FIFO or a link to a device where a record belongs
        // would be met at every start, and a directory is never replaced by
        // the rebuilt record's rename: it goes, once.
        LOG_WARNING("Render", "Shader cache: {} is not a regular file; {}", Common::FS::PathToUTF8String(path),
                    Common::FS::RemoveInTheWay(path));
        return true;
    }
    if (!read.status) {
        LOG_WARNING("Render", "Shader cache: {} could not be read ({}); skipped", Common::FS::PathToUTF8String(path),
                    read.status.Text());
        return true;
    }
    if constexpr (std::is_same_v<T, u8>) {
        out = std::move(bytes);
    } else {
        // Bytes past the last whole element are ignored.
        out.resize(bytes.size() / sizeof(T));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
    }
    return true;
}

} // namespace

const char* GetBlobFileExtension(BlobType type) {
    switch (type) {
    case BlobType::ShaderMeta:
        return "meta";
    case BlobType::ShaderSpirv:
        return "spv";
    case BlobType::PipelineData:
        return "key";
    case BlobType::Control:
        return "bin";
    case BlobType::Validation:
        return "valid";
    }
    UNREACHABLE();
}

std::string SerialDirectoryName(std::string_view serial) {
    std::string name{serial};
    for (char& c : name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        c = keep ? c : '_';
    }
    return name;
}

fs::path CacheDirectory() {
    const Common::ElfInfo& info = *Common::Singleton<Common::ElfInfo>::Instance();
    return Common::FS::GetUserPath(Common::FS::PathType::Cache) / SerialDirectoryName(info.GameSerial());
}

template <typename T>
bool WriteVector(BlobType type, fs::path&& path, std::vector<T>&& data) {
    Common::UniqueFunction<void> task{[type, path = std::move(path), data = std::move(data)] {
        WriteBlob(type, path, data);
    }};
    {
        std::scoped_lock lock{request_mutex};
        io_requests.push_back(std::move(task));
    }
    {
        std::scoped_lock lock{submit_mutex};
        num_requests.fetch_add(1, std::memory_order_release);
        io_cv.notify_one();
    }
    return true;
}

template <typename T>
void LoadVector(BlobType type, fs::path& path, std::vector<T>& out) {
    path.replace_extension(GetBlobFileExtension(type));
    ReadBlob(path, out, type == BlobType::Control);
}

// Queued behind the writes already asked for, so that a record written
// before is the one removed.
void RemoveBlob(BlobType type, fs::path&& path) {
    path.replace_extension(GetBlobFileExtension(type));
    Common::UniqueFunction<void> task{[path = std::move(path)] {
        std::error_code ignored;
        fs::remove(path, ignored);
    }};
    {
        std::scoped_lock lock{request_mutex};
        io_requests.push_back(std::move(task));
    }
    {
        std::scoped_lock lock{submit_mutex};
        num_requests.fetch_add(1, std::memory_order_release);
        io_cv.notify_one();
    }
}

template bool WriteVector<u8>(BlobType, fs::path&&, std::vector<u8>&&);
template bool WriteVector<u32>(BlobType, fs::path&&, std::vector<u32>&&);
template void LoadVector<u8>(BlobType, fs::path&, std::vector<u8>&);
template void LoadVector<u32>(BlobType, fs::path&, std::vector<u32>&);

void ProcessIO(const std::stop_token& stop) {
    Common::SetCurrentThreadName("Vantrel:PipelineCacheIO");
    for (;;) {
        {
            std::unique_lock lock{submit_mutex};
            io_cv.wait(lock, stop, [] { return num_requests.load(std::memory_order_acquire) != 0; });
        }
        // Drains everything queued, also what arrives meanwhile; the stop is
        // only honoured with an empty queue.
        while (num_requests.load(std::memory_order_acquire) != 0) {
            Common::UniqueFunction<void> task;
            {
                std::scoped_lock lock{request_mutex};
                if (io_requests.empty()) {
                    continue;
                }
                task = std::move(io_requests.front());
                io_requests.pop_front();
            }
            task();
            if (num_requests.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::scoped_lock lock{submit_mutex};
                idle_cv.notify_all();
            }
        }
        if (stop.stop_requested()) {
            return;
        }
    }
}

DataBase::~DataBase() {
    // The thread object's own stop and join: queued writes are performed
    // first, silently.
    if (io_thread.joinable()) {
        io_thread.request_stop();
        io_thread.join();
    }
}

void DataBase::Open() {
    if (opened) {
        return;
    }
    cache_path = CacheDirectory();
    if (!fs::exists(cache_path)) {
        fs::create_directories(cache_path);
    }
    // Each opening reports its first failed write again.
    write_failures = {};
    io_thread = std::jthread(ProcessIO);
    opened = true;
}

void DataBase::Close() {
    if (!opened) {
        return;
    }
    io_thread.request_stop();
    io_thread.join();
    opened = false;
    LOG_INFO("Render", "Cache dumped");
}

u32 DataBase::CloseWithin(std::chrono::milliseconds limit) {
    if (!opened) {
        return 0;
    }
    io_thread.request_stop();
    {
        std::unique_lock lock{submit_mutex};
        if (!idle_cv.wait_for(lock, limit, [] { return num_requests.load(std::memory_order_acquire) == 0; })) {
            return num_requests.load(std::memory_order_acquire);
        }
    }
    io_thread.join();
    opened = false;
    LOG_INFO("Render", "Cache dumped");
    return 0;
}

void CloseAtExit(std::chrono::milliseconds limit) {
    DataBase& store = *Common::Singleton<DataBase>::Instance();
    if (const u32 left = store.CloseWithin(limit); left != 0) {
        // Writes land by rename: what is cut off here leaves at most a
        // temporary file, never a damaged blob.
        LOG_WARNING("Render", "Shader cache: {} writes still queued at exit are dropped", left);
    }
}

void DataBase::Clear() {
    if (!opened) {
        return;
    }
    u64 removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it{cache_path, ec}, end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        if (fs::is_regular_file(it->path(), entry_ec) && fs::remove(it->path(), entry_ec)) {
            ++removed;
        }
    }
    LOG_WARNING("Render", "Pipeline cache cleared ({} files): it is rebuilt for this build", removed);
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u8>&& data) {
    return opened && WriteVector(type, cache_path / name, std::move(data));
}

bool DataBase::Save(BlobType type, const std::string& name, std::vector<u32>&& data) {
    return opened && WriteVector(type, cache_path / name, std::move(data));
}

void DataBase::Remove(BlobType type, const std::string& name) {
    if (opened) {
        RemoveBlob(type, cache_path / name);
    }
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u8>& out) {
    if (opened) {
        fs::path path = cache_path / name;
        LoadVector(type, path, out);
    }
}

void DataBase::Load(BlobType type, const std::string& name, std::vector<u32>& out) {
    if (opened) {
        fs::path path = cache_path / name;
        LoadVector(type, path, out);
    }
}

u64 DataBase::CountBlobs(BlobType type) {
    u64 count = 0;
    std::error_code ec;
    for (fs::directory_iterator it{cache_path, ec}, end; !ec && it != end; it.increment(ec)) {
        count += HasTypeSuffix(it->path(), type);
    }
    return ec ? 0 : count;
}

std::vector<std::string> DataBase::ListBlobs(BlobType type) {
    std::vector<std::string> names;
    if (!opened) {
        return names;
    }
    const std::string extension = std::string(".") + GetBlobFileExtension(type);
    std::error_code ec;
    for (fs::directory_iterator it{cache_path, ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == extension) {
            names.push_back(it->path().stem().string());
        }
    }
    return names;
}

void DataBase::ForEachBlob(BlobType type, const std::function<void(std::vector<u8>&&)>& visit,
                           const std::function<bool()>& stop) {
    ForEachBlob(type, [&](const std::string&, std::vector<u8>&& data) { visit(std::move(data)); }, stop);
}

void DataBase::ForEachBlob(BlobType type, const std::function<void(const std::string&, std::vector<u8>&&)>& visit,
                           const std::function<bool()>& stop) {
    for (const fs::directory_entry& entry : fs::directory_iterator{cache_path}) {
        if (stop && stop()) {
            return;
        }
        if (!HasTypeSuffix(entry.path(), type)) {
            continue;
        }
        // An oversized or unreadable blob is handed over empty, so that its
        // reader counts it as the damaged record it is.
        std::vector<u8> data;
        if (!ReadBlob(entry.path(), data)) {
            continue;
        }
        visit(entry.path().stem().string(), std::move(data));
    }
}

} // namespace Storage
