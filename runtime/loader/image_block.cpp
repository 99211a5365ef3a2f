/*
 * Obtains one mapping for a loaded game, points an image_block at its page-aligned parts, and
 * later unmaps it whole, so the parts are never freed singly.
 */
#include "image_block.h"

#include <sys/mman.h>

#include "boot_file.h"
#include "memory_bridge.h"

void* low_or_any_map(u64 bytes, int protection) {
    if (void* p = runtime_low_map(bytes, protection)) {
        return p;
    }
    void* p = mmap(nullptr, bytes, protection, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

const char* image_block_map(u64 image_size, u64 stub_bytes, u64 page_size, image_block* out) {
    *out = image_block{};
    const u64 image_span = round_up(image_size, page_size);
    const u64 patch_span = round_up(kPatchPageBytes, page_size);
    const u64 stub_span = round_up(stub_bytes, page_size);
    // With 4096-byte pages, a 5000-byte image and no stubs, this is 8192 + 0 + 2 * 4096 = 16384
    // bytes.
    const u64 size = image_span + stub_span + 2 * patch_span;
    void* block = low_or_any_map(size, PROT_READ | PROT_WRITE);
    if (!block) {
        return "mmap failed";
    }
    out->image = static_cast<u8*>(block);
    out->stub_area = out->image + image_span;
    out->stub_bytes = stub_span;
    out->label_page = out->stub_area + stub_span;
    out->aspect_page = out->label_page + patch_span;
    out->size = size;
    return nullptr;
}

void image_block_release(image_block* block) {
    // An empty record is skipped, so releasing twice does no harm.
    if (block->image) {
        munmap(block->image, block->size);
    }
    *block = image_block{};
}
