/*
 * Filters and prints diagnostic lines. ShouldLog compares a level with a threshold fixed at its
 * first call, and Write puts one line on standard error while holding a process-wide mutex, so
 * lines from several threads do not mix.
 */
#include "common/logging/log.h"
#include "kw_settings_environment.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace Common::Log {
namespace {

// The position in both tables is the level's number: "warning" is at index 3, the value of
// spdlog::level::warn. A new or moved level must change both tables and the bound 6.
constexpr const char* kAcceptedNames[] = {"trace", "debug", "info", "warning", "error", "critical"};
constexpr const char* kPrintedNames[] = {"Trace", "Debug", "Info", "Warning", "Error", "Critical"};

int ReadThreshold() {
    const char* value = KwSettings::EnvText(KwSettings::Env::GpuLog);
    if (value) {
        for (int i = 0; i < 6; ++i) {
            if (std::strcmp(value, kAcceptedNames[i]) == 0) {
                return i;
            }
        }
    }
    return static_cast<int>(spdlog::level::warn);
}

std::mutex& LogMutex() {
    // Built at first use, so logging also works from static initialisers.
    static std::mutex mutex;
    return mutex;
}

} // namespace

bool ShouldLog(spdlog::level level) {
    static const int threshold = ReadThreshold();
    return static_cast<int>(level) >= threshold;
}

const char* LevelName(spdlog::level level) {
    const int index = static_cast<int>(level);
    return index >= 0 && index < 6 ? kPrintedNames[index] : "Unknown";
}

void Write(std::string_view log_class, spdlog::level level, const char* file, int line,
           const char* function, std::string&& message) {
    const char* slash = file ? std::strrchr(file, '/') : nullptr;
    const char* base = slash ? slash + 1 : (file ? file : "");
    std::lock_guard lock(LogMutex());
    std::fprintf(stderr, "GPU [%.*s] <%s> %s:%d %s: %s\n", static_cast<int>(log_class.size()), log_class.data(),
                 LevelName(level), base, line, function ? function : "", message.c_str());
}

} // namespace Common::Log
