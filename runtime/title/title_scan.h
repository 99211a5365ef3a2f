// The signature searches of the cheats, the game-state tracker and the
// label-wait patch, done together: one pass over the image's code finds every
// signature, and each feature then reads its own hits.
#pragma once

#include <cstddef>

#include "signature_search.h"

kw_signature_hits runtime_title_scan(const u8* image, u64 length, const kw_code_range* code, std::size_t code_count);
