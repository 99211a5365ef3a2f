/*
 * Reads a patch file in one pass and writes its entries over the image in memory. patch_file_apply
 * checks the magic, takes the assumed base and entry count, then for each entry checks the range,
 * reads the bytes, has covered_slots vet the pointers in them, copies them and rebases those
 * pointers. An entry is written only after its own checks pass. Writes go straight through
 * boot.image, so the target pages must be writable at that time. runtime_apply_patches turns a
 * returned message into a load error.
 */
#include "patch_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "load_error.h"

namespace {

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

bool read_u64(std::FILE* f, u64* out) {
    u8 bytes[8];
    if (std::fread(bytes, 1, sizeof bytes, f) != sizeof bytes) {
        return false;
    }
    // The bytes are taken in host order, so the file's numbers are little-endian on x86.
    std::memcpy(out, bytes, sizeof bytes);
    return true;
}

// Checks the relocation slots that the entry's bytes cover and returns them,
// sorted and without repeats, so that a slot named twice is rebased once.
const char* covered_slots(const boot_file& boot, u64 assumed_base, u64 offset, const std::vector<u8>& bytes,
                          std::vector<u64>* slots) {
    const u64 end = offset + bytes.size();
    for (const boot_relocation& r : boot.relocations) {
        if (r.where >= end || r.where + 8 <= offset) {
            continue;
        }
        // A slot must lie wholly inside the entry: with offset 0x100 and 16 bytes, a slot at 0x108
        // fits, but one at 0x10C would end at 0x114 and be cut in half.
        if (r.kind != reloc_image || r.where < offset || r.where + 8 > end) {
            return "patch overlaps a relocation";
        }
        u64 value;
        std::memcpy(&value, bytes.data() + (r.where - offset), 8);
        // The pointer is still relative to the assumed base here, so subtracting that gives an
        // image offset. The first test keeps the subtraction from wrapping.
        if (value < assumed_base || !boot_segment_at(boot, value - assumed_base)) {
            return "patch writes a pointer outside the image";
        }
        slots->push_back(r.where);
    }
    std::sort(slots->begin(), slots->end());
    // A repeated slot would have the delta added twice; unique only drops neighbours, hence the
    // sort.
    slots->erase(std::unique(slots->begin(), slots->end()), slots->end());
    return nullptr;
}

} // namespace

const char* patch_file_apply(const char* path, const boot_file& boot, patch_counts* counts) {
    *counts = {};
    file_ptr file(path ? std::fopen(path, "rb") : nullptr);
    char magic[8];
    if (!file || std::fread(magic, 1, sizeof magic, file.get()) != sizeof magic ||
        std::memcmp(magic, "Q7PATCH2", sizeof magic) != 0) {
        return "invalid patch file";
    }
    u64 assumed_base = 0;
    u64 count = 0;
    if (!read_u64(file.get(), &assumed_base) || !read_u64(file.get(), &count)) {
        return "truncated boot file";
    }
    // Unsigned wrap-around makes this work when the image lies below the assumed base too. With
    // base 0x400000 and image at 0x900000, a stored 0x401000 becomes 0x901000.
    const u64 delta = reinterpret_cast<u64>(boot.image) - assumed_base;
    std::vector<u8> bytes;
    std::vector<u64> slots;
    for (u64 i = 0; i < count; ++i) {
        u64 offset = 0;
        u64 length = 0;
        if (!read_u64(file.get(), &offset) || !read_u64(file.get(), &length)) {
            return "truncated boot file";
        }
        // The length is bounded before the resize, so the file cannot ask for a huge buffer.
        if (length == 0 || length > kMaxPatchBytes || !boot_segment_holding(boot, offset, length)) {
            return "bad patch entry";
        }
        bytes.resize(length);
        if (std::fread(bytes.data(), 1, length, file.get()) != length) {
            return "bad patch entry";
        }
        slots.clear();
        if (const char* error = covered_slots(boot, assumed_base, offset, bytes, &slots)) {
            return error;
        }
        std::memcpy(boot.image + offset, bytes.data(), length);
        for (u64 where : slots) {
            u64 value;
            std::memcpy(&value, boot.image + where, 8);
            value += delta;
            std::memcpy(boot.image + where, &value, 8);
        }
        ++counts->writes;
        counts->bytes += length;
        counts->rebased += slots.size();
    }
    if (std::fgetc(file.get()) != EOF) {
        return "trailing data in patch file";
    }
    return nullptr;
}

void runtime_apply_patches(const char* path, const boot_file& boot) {
    patch_counts counts;
    if (const char* error = patch_file_apply(path, boot, &counts)) {
        fail(error);
    }
    std::printf("Patches: %lu writes, %lu bytes applied, %lu pointers rebased\n",
                static_cast<unsigned long>(counts.writes), static_cast<unsigned long>(counts.bytes),
                static_cast<unsigned long>(counts.rebased));
}
