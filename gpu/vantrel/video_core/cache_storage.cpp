#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/io_file.h"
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
std::atomic<u32> num_requests{0};

bool HasTypeSuffix(const fs::path& path, BlobType type) {
    return path.extension().string().ends_with(GetBlobFileExtension(type));
}

template <typename T>
void WriteBlob(BlobType type, const fs::path& path, const std::vector<T>& data) {
    fs::path final_path = path;
    final_path.replace_extension(GetBlobFileExtension(type));
    fs::path temp_path = final_path;
    temp_path += ".tmp";
    // Create: "wb", made or truncated.
    Common::FS::IOFile file(temp_path, Common::FS::FileAccessMode::Create);
    if (!file.IsOpen()) {
        return;
    }
    const u64 written = file.WriteRaw<T>(data.data(), data.size());
    file.Flush();
    file.Close();
    // A short write keeps the previous complete file.
    if (written == data.size()) {
        std::error_code ignored;
        fs::rename(temp_path, final_path, ignored);
    }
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
    Common::FS::IOFile file(path, Common::FS::FileAccessMode::Read);
    const u64 size = file.IsOpen() ? file.GetSize() : 0;
    out.assign(size / sizeof(T), T{});
    if (file.IsOpen() && !out.empty()) {
        file.ReadRaw<T>(out.data(), out.size());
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
            num_requests.fetch_sub(1, std::memory_order_release);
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
    for (const fs::directory_entry& entry : fs::directory_iterator{cache_path}) {
        if (stop && stop()) {
            return;
        }
        if (!HasTypeSuffix(entry.path(), type)) {
            continue;
        }
        Common::FS::IOFile file(entry.path(), Common::FS::FileAccessMode::Read);
        if (!file.IsOpen()) {
            continue;
        }
        std::vector<u8> data(file.GetSize());
        if (!data.empty()) {
            data.resize(file.ReadRaw<u8>(data.data(), data.size()));
        }
        visit(std::move(data));
    }
}

} // namespace Storage
