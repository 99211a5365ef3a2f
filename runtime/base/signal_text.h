// Lines composed inside signal handlers: a fixed buffer on the handler's
// stack, no allocation, no stdio, no locale, and one write(2) per line so
// that lines of different threads never mix.
#pragma once

#include <unistd.h>

#include <cstring>

#include "types.h"

template <std::size_t Capacity>
class signal_line {
public:
    signal_line& text(const char* s) {
        put(s, std::strlen(s));
        return *this;
    }

    signal_line& decimal(long value) {
        char digits[24];
        std::size_t n = 0;
        u64 magnitude = value < 0 ? 0 - static_cast<u64>(value) : static_cast<u64>(value);
        do {
            digits[sizeof digits - ++n] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) {
            digits[sizeof digits - ++n] = '-';
        }
        put(digits + sizeof digits - n, n);
        return *this;
    }

    // Lowercase, without leading zeros (printf's %lx).
    signal_line& hex(u64 value) {
        char digits[16];
        std::size_t n = 0;
        do {
            digits[sizeof digits - ++n] = kDigits[value & 0xF];
            value >>= 4;
        } while (value != 0);
        put(digits + sizeof digits - n, n);
        return *this;
    }

    // Exactly 16 lowercase digits with leading zeros.
    signal_line& hex16(u64 value) {
        char digits[16];
        for (int i = 15; i >= 0; --i) {
            digits[i] = kDigits[value & 0xF];
            value >>= 4;
        }
        put(digits, sizeof digits);
        return *this;
    }

    // As printf's %p prints it: "(nil)" or "0x" and the digits.
    signal_line& pointer(const void* p) {
        return p ? text("0x").hex(reinterpret_cast<u64>(p)) : text("(nil)");
    }

    // A line cut at the capacity still ends with its newline.
    void write_to(int fd) {
        if (cut_ && length_ > 0) {
            buffer_[length_ - 1] = '\n';
        }
        std::size_t done = 0;
        while (done < length_) {
            const ssize_t n = ::write(fd, buffer_ + done, length_ - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    }

    std::size_t size() const { return length_; }

private:
    static constexpr char kDigits[] = "0123456789abcdef";

    void put(const char* s, std::size_t n) {
        if (n > Capacity - length_) {
            n = Capacity - length_;
            cut_ = true;
        }
        std::memcpy(buffer_ + length_, s, n);
        length_ += n;
    }

    char buffer_[Capacity];
    std::size_t length_ = 0;
    bool cut_ = false;
};
