// A copy of some bytes at the end of their own read-only pages, with a page
// without access right after, so that any read past their end faults.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace kwtest {

class fenced_image {
public:
    explicit fenced_image(const std::vector<std::uint8_t>& bytes) {
        const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        data_pages_ = (bytes.size() + page - 1) / page * page;
        if (data_pages_ == 0) {
            data_pages_ = page;
        }
        total_ = data_pages_ + page;
        void* at = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base_ = static_cast<std::uint8_t*>(at);
        mprotect(base_ + data_pages_, page, PROT_NONE);
        data_ = base_ + data_pages_ - bytes.size();
        if (!bytes.empty()) {
            std::memcpy(data_, bytes.data(), bytes.size());
        }
        mprotect(base_, data_pages_, PROT_READ);
    }
    ~fenced_image() { munmap(base_, total_); }
    fenced_image(const fenced_image&) = delete;
    fenced_image& operator=(const fenced_image&) = delete;
    const std::uint8_t* data() const { return data_; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t data_pages_ = 0, total_ = 0;
};

} // namespace kwtest
