// Builders of the 256-byte stubs that a rewritten site jumps to.
#pragma once

#include "rewrite.h"

enum class stub_status { ok, out_of_range, too_long };

struct stub_code {
    u8 bytes[kIsaStubBytes];
    std::size_t length = 0;
};

// site_address: where the instruction is in the image; slot: the stub's own
// address; counter: the site's execution counter.
stub_status isa_build_emulation_stub(const isa_site& site, u64 site_address, u64 slot, u64* counter, stub_code* out);
stub_status isa_build_reciprocal_stub(const isa_site& site, u64 site_address, u64 slot, stub_code* out);
