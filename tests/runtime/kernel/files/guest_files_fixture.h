// A game folder and a user folder in a fresh temporary folder, configured as
// the guest file system the way start-up does it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "guest_files.h"
#include "guest_files_entries.h"
#include "guest_files_internal.h"
#include "process.h"

namespace filetest {

constexpr int kError = static_cast<int>(0x80020000u);

inline int code(int guest_errno) { return kError | guest_errno; }

inline std::string read_host(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class GuestFiles : public ::testing::Test {
protected:
    void SetUp() override {
        app0 = root.file("app0");
        user = root.file("user");
        ASSERT_EQ(mkdir(app0.c_str(), 0755), 0);
        ASSERT_EQ(runtime_file_configure(app0.c_str(), user.c_str()), 0);
        guest_files::set_neighbours({});
    }
    void TearDown() override {
        for (const std::string& prefix : extra_mounts) {
            runtime_file_unmount(prefix.c_str());
        }
        guest_files::set_neighbours({});
    }

    void mount(const std::string& prefix, const std::string& host) {
        ASSERT_EQ(runtime_file_mount(prefix.c_str(), host.c_str()), 0);
        extra_mounts.push_back(prefix);
    }
    std::string app_file(const std::string& name, const std::string& bytes) const {
        return root.write("app0/" + name, bytes);
    }
    std::string data_file(const std::string& name, const std::string& bytes) const {
        return root.write("user/data/" + name, bytes);
    }

    // Opens a guest file for reading and gives its bytes (read in chunks of
    // the given size), or the error code.
    std::string read_guest(const char* path, std::size_t chunk = 4096) {
        const int fd = guest_files::kernel_open(path, 0, 0);
        if (fd < 0) {
            return "error " + std::to_string(fd);
        }
        std::string bytes;
        std::string buffer(chunk, '\0');
        for (;;) {
            const s64 n = guest_files::kernel_read(fd, buffer.data(), chunk);
            if (n <= 0) {
                break;
            }
            bytes.append(buffer.data(), static_cast<std::size_t>(n));
        }
        EXPECT_EQ(guest_files::kernel_close(fd), 0);
        return bytes;
    }

    kwtest::TempDir root;
    std::string app0;
    std::string user;
    std::vector<std::string> extra_mounts;
};

} // namespace filetest
