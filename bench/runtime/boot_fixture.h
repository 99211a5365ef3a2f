// Boot files for the load-path benchmarks, written once per process to a
// temporary file, and a guard that keeps the runtime's status lines out of
// the benchmark's table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "boot_writer.h"

namespace bench {

// The file is removed when the process ends.
inline std::string write_boot(const bootfmt::BootImage& b) {
    static std::vector<std::string> written;
    const auto bytes = bootfmt::serialize(b);
    char path[] = "/tmp/kw-boot-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        std::abort();
    }
    close(fd);
    if (written.empty()) {
        std::atexit([] {
            for (const std::string& p : written) {
                unlink(p.c_str());
            }
        });
    }
    written.push_back(path);
    return path;
}

// Bytes with the spread of machine code rather than of a zeroed page, so
// that the signature searches meet candidates as they would in a game.
inline void fill_code(std::vector<std::uint8_t>& image, bootfmt::u64 from, bootfmt::u64 size) {
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (bootfmt::u64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        image[from + i] = static_cast<std::uint8_t>(x);
    }
}

// Standard output goes to /dev/null while it lives.
class quiet_stdout {
public:
    quiet_stdout() {
        std::fflush(stdout);
        saved_ = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~quiet_stdout() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }
    quiet_stdout(const quiet_stdout&) = delete;
    quiet_stdout& operator=(const quiet_stdout&) = delete;

private:
    int saved_;
};

} // namespace bench
