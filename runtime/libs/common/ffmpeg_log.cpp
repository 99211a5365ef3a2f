/*
 * Reduces FFmpeg's log to distinct error texts. The installed callback formats a message into a
 * fixed buffer, strips its line ends and looks it up in a table of texts already printed. A new
 * text is stored and printed while the table has room; otherwise a counter rises. One mutex guards
 * table and counter, and the report reads the counter through the locking getter.
 */
#include "ffmpeg_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace {

constexpr std::size_t kTextBytes = 256;

// Under log_mutex. FFmpeg calls the callback from its decoding threads.
std::mutex log_mutex;
char shown[kFfmpegLogTexts][kTextBytes];
std::size_t shown_count = 0;
std::size_t unshown = 0;

void log_line(void*, int level, const char* format, va_list arguments) {
    // Lower levels are more severe. The mask removes the colour bits FFmpeg may add above the low
    // byte.
    if ((level & 0xFF) > AV_LOG_ERROR) {
        return;
    }
    // Longer messages are cut to 255 characters, so two that differ only later count as one text.
    char text[kTextBytes];
    int print_prefix = 1;
    // Without the context: its "[codec @ address]" prefix would make every
    // decoder's copy of one message a text of its own.
    va_list copy;
    va_copy(copy, arguments);
    av_log_format_line(nullptr, level, format, copy, text, sizeof text, &print_prefix);
    va_end(copy);
    std::size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) {
        text[--length] = '\0';
    }
    const std::lock_guard hold(log_mutex);
    for (std::size_t i = 0; i < shown_count; ++i) {
        if (std::strcmp(shown[i], text) == 0) {
            ++unshown;
            return;
        }
    }
    if (shown_count == kFfmpegLogTexts) {
        ++unshown;
        return;
    }
    std::memcpy(shown[shown_count++], text, length + 1);
    std::fprintf(stderr, "FFmpeg: %s\n", text);
}

} // namespace

void ffmpeg_log_install() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(log_line); });
}

std::size_t ffmpeg_log_unshown() {
    const std::lock_guard hold(log_mutex);
    return unshown;
}

void ffmpeg_log_report() {
    if (const std::size_t count = ffmpeg_log_unshown(); count != 0) {
        std::printf("Runtime: FFmpeg messages not shown: %zu\n", count);
    }
}
