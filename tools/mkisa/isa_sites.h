// Finds the instructions of an image that the runtime's instruction rewrite
// handles and writes the rewrite table ("Q7ISA1") for the image.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rewrite.h"

namespace mkisa {

struct CodeRange {
    std::uint64_t offset = 0; // image offset
    std::uint64_t size = 0;
};

// Decodes each range linearly and lists a record per site, in ascending
// offset. A 4-byte site carries the next instruction along when that can be
// moved (mode 1), else it becomes a trap (mode 2); encodings the runtime
// cannot emulate get mode 3.
std::vector<isa_site> find_sites(std::span<const std::uint8_t> image, std::span<const CodeRange> code);

// The table file: header with the image's size and SHA-256, then the records.
std::vector<std::uint8_t> table_bytes(std::span<const std::uint8_t> image, std::span<const isa_site> sites);

} // namespace mkisa
