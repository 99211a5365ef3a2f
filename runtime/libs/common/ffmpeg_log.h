// FFmpeg's log as the runtime keeps it: errors only, each distinct text once
// on standard error ("FFmpeg: %s"), at most kFfmpegLogTexts of them; the
// rest are counted for the exit report. A damaged asset would otherwise
// print a line for every bad frame.
#pragma once

#include <cstddef>

inline constexpr std::size_t kFfmpegLogTexts = 32;

// Installs the log callback, once; called before a decoder is opened.
void ffmpeg_log_install();

// Messages not printed so far: repeats, and texts past the first 32.
std::size_t ffmpeg_log_unshown();

// The exit report's line, when a message was not printed.
void ffmpeg_log_report();
