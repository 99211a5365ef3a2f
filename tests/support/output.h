// Helpers for checking what the programs under test print.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace kwtest {

// "0x" and the value in lower-case hexadecimal, as the runtime prints addresses.
inline std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

// The Vulkan validation layer's messages among the GPU library's log lines:
// what its messenger (DebugUtilsCallback) logged. Warnings arrive at info
// level, errors at error level.
inline std::vector<std::string> layer_messages(const std::string& err) {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(err)) {
        if (line.find(" DebugUtilsCallback: ") != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// A file's whole contents, empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// What was written to a temporary file (std::tmpfile) from its start; the
// file stays open.
inline std::string drain(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char chunk[512];
    while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, file)) {
        text.append(chunk, n);
    }
    return text;
}

} // namespace kwtest
