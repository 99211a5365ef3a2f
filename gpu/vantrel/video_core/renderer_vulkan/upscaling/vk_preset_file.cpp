#include "video_core/renderer_vulkan/upscaling/vk_preset_file.h"

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/durable_file.h"
#include "common/thread.h"
#include "kw_settings.h"

namespace Vulkan::PresetFile {

namespace {

// The file holds three short numbers; more is not a preset file.
constexpr u64 kMaxBytes = 4096;

// Never destroyed: the reader thread may still wait on it at exit.
struct Reader {
    std::mutex mutex;
    std::condition_variable wake;
    std::string path;
    bool requested = false;
    bool started = false;
    // The last failure reported, so that a file that stays broken gives one
    // line, not one a second.
    std::string reported;
};

Reader& TheReader() {
    static Reader* const reader = new Reader;
    return *reader;
}

void ReadOnce(Reader& reader, const std::string& path) {
    std::vector<u8> bytes;
    const Common::FS::ReadResult read = Common::FS::ReadBounded(path, kMaxBytes, bytes);
    std::string failure;
    if (read.too_large) {
        failure = "larger than 4096 bytes";
    } else if (!read && read.status.error != ENOENT) {
        // A missing file is the usual state between two writes of it.
        failure = read.status.Text();
    }
    if (failure.empty()) {
        reader.reported.clear();
        if (read) {
            Apply({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
        }
        return;
    }
    if (failure != reader.reported) {
        reader.reported = failure;
        std::printf("Upscaler: preset file %s not read: %s\n", path.c_str(), failure.c_str());
        std::fflush(stdout);
    }
}

void Run(Reader& reader) {
    Common::SetCurrentThreadName("kilnward:PresetFile");
    std::unique_lock lock{reader.mutex};
    for (;;) {
        reader.wake.wait(lock, [&] { return reader.requested; });
        reader.requested = false;
        const std::string path = reader.path;
        lock.unlock();
        ReadOnce(reader, path);
        lock.lock();
    }
}

} // namespace

void RequestRead(const char* path) {
    Reader& reader = TheReader();
    std::scoped_lock lock{reader.mutex};
    reader.path = path;
    reader.requested = true;
    if (!reader.started) {
        reader.started = true;
        std::thread([&reader] { Run(reader); }).detach();
    }
    reader.wake.notify_one();
}

void Apply(std::string_view text) {
    // Up to three numbers; one out of the int range counts as unreadable
    // (scanf's %d would be undefined there) and ends the reading. The text
    // is cut at its first NUL, as a C string would be.
    const std::string copy(text.substr(0, text.find('\0')));
    int values[3] = {0, -1, -1};
    int read = 0;
    for (const char* at = copy.c_str(); read < 3; ++read) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(at, &end, 10);
        if (end == at || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
            break;
        }
        values[read] = static_cast<int>(value);
        at = end;
    }
    KwSettings::Record& settings = *KwSettings::Get();
    if (read >= 1 && values[0] >= 0 && values[0] <= 4) {
        settings.preset.set(values[0]);
    }
    if (read >= 2 && values[1] >= 0 && values[1] <= 3) {
        settings.output_res.set(values[1]);
    }
    if (read >= 3 && values[2] >= KwSettings::UpscalerOff && values[2] <= KwSettings::UpscalerDlss) {
        settings.upscaler.set(static_cast<KwSettings::Upscaler>(values[2]));
    }
}

} // namespace Vulkan::PresetFile
