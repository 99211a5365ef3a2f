// The synthetic game image of the patch tests: four pages of code holding
// every shape the signature patches look for, then writable data holding the
// variables those shapes point at.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <string>

#include "boot_writer.h"
#include "loader.h"
#include "patch_shapes.h"
#include "process.h"

namespace patch_image {

namespace shapes = kwtest::shapes;

constexpr std::size_t kPage = 4096;
constexpr std::size_t kCodeBytes = 4 * kPage;

// Code.
constexpr std::size_t kLayoutAspect = 0x100;
constexpr std::size_t kCameraAspect = 0x200;
constexpr std::size_t kLabelLoop = 0x300;
constexpr std::size_t kPlayerTable = 0x400;
constexpr std::size_t kPlayerReads = 0x440; // three, 0x40 apart
constexpr std::size_t kSaveShape = 0x540;
constexpr std::size_t kGrolmReads = 0x5C0; // two, 0x40 apart
constexpr std::size_t kModeShape = 0x680;
constexpr std::size_t kReadThrough = 0x700; // u32 read_through(void): *(u32*)slot
constexpr std::size_t kSpare = 0x800;       // room for a second copy of a shape

// Data.
constexpr std::size_t kData = kCodeBytes;
constexpr std::size_t kPlayer = kData;
constexpr std::size_t kMode = kData + 0x100;
constexpr std::size_t kSlot = kData + 0x300;       // an image-relative relocation slot
constexpr std::size_t kSlotTarget = kData + 0x308; // where it points after binding
constexpr std::size_t kPointee = kData + 0x310;
constexpr std::size_t kImportSlot = kData + 0x400; // a function-import relocation slot
constexpr std::size_t kSave = kData + 0x1000;
constexpr std::size_t kDataBytes = 0x9000;
constexpr std::size_t kImageBytes = kData + kDataBytes;

constexpr std::uint32_t kSlotTargetWord = 0x11111111;
constexpr std::uint32_t kPointeeWord = 0x600DF00D;

// Every shape once, unless the caller changes the image afterwards.
inline bootfmt::BootImage image() {
    bootfmt::BootImage b;
    b.version = 2;
    b.capabilities = 0;
    b.entry = kCameraAspect;
    b.image.assign(kImageBytes, 0);
    std::fill(b.image.begin(), b.image.begin() + kCodeBytes, 0xCC);
    b.segments = {{0, kCodeBytes, 5}, {kData, kDataBytes, 6}};
    shapes::put(b.image, kLayoutAspect, shapes::layout_aspect());
    shapes::put(b.image, kCameraAspect, shapes::camera_aspect());
    shapes::put(b.image, kLabelLoop, shapes::label_loop());
    shapes::put_rip(b.image, kPlayerTable, shapes::player_table(), kPlayer);
    const auto reads = shapes::player_reads();
    for (std::size_t i = 0; i < reads.size(); ++i) {
        shapes::put(b.image, kPlayerReads + i * 0x40, reads[i]);
    }
    shapes::put_rip(b.image, kSaveShape, shapes::save_block(), kSave);
    const auto grolm = shapes::grolm_reads();
    for (std::size_t i = 0; i < grolm.size(); ++i) {
        shapes::put(b.image, kGrolmReads + i * 0x40, grolm[i]);
    }
    shapes::put_rip(b.image, kModeShape, shapes::mode_variable(), kMode);
    // mov rax, [rip+slot]; mov eax, [rax]; ret
    shapes::put_rip(b.image, kReadThrough, {{0x48, 0x8B, 0x05, 0, 0, 0, 0, 0x8B, 0x00, 0xC3}, 3}, kSlot);
    std::memcpy(b.image.data() + kSlotTarget, &kSlotTargetWord, 4);
    std::memcpy(b.image.data() + kPointee, &kPointeeWord, 4);
    b.imports = {"8zTFvBIAIN8#libc"};
    b.relocations = {{kSlot, 0, kSlotTarget, 0}, {kImportSlot, 1, 0, 0}};
    return b;
}

struct BootFile {
    kwtest::TempDir dir;
    std::string path;
    explicit BootFile(const bootfmt::BootImage& b = image()) {
        const auto bytes = bootfmt::serialize(b);
        path = dir.write("boot.bin", bytes.data(), bytes.size());
    }
};

// In the child: read and bind as start-up does; the image stays writable.
inline std::uint8_t* load(const BootFile& boot) {
    loader_read(boot.path.c_str(), boot_read_options{});
    loader_bind();
    return loaded_boot().image;
}

// Then the patch pages read+execute and the segments their protections.
inline void protect() {
    if (mprotect(loaded_block().label_page, 2 * kPatchPageBytes, PROT_READ | PROT_EXEC) != 0) {
        std::abort();
    }
    loader_protect();
}

template <class F>
F* at(std::uint8_t* image, std::size_t offset) {
    return reinterpret_cast<F*>(image + offset);
}

} // namespace patch_image
