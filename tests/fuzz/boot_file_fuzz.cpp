// Fuzzing entry point for the boot-file reader: any bytes must give either a
// boot file or a load error, never a crash, an out-of-range read or a huge
// allocation.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "boot_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("boot-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) {
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    // The reader's tables, then the image into memory of its size: the
    // size check comes first, so no input makes more than it holds.
    boot_file boot;
    boot_image_source image;
    if (!boot_read(path, {}, &boot, &image) && !image.check_size(boot)) {
        std::vector<std::uint8_t> bytes(boot.image_size);
        image.read(&boot, bytes.data());
    }
    return 0;
}
