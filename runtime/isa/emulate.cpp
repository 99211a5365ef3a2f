// Built with -mgeneral-regs-only and without library calls: the stubs save
// only the general registers and the flags, so nothing here may touch the
// vector or x87 state of the interrupted code.
#include "emulate.h"

namespace {

constexpr u64 kCf = 0x1;
constexpr u64 kZf = 0x40;
constexpr u64 kSf = 0x80;
constexpr u64 kOf = 0x800;

const u8* emulate_image = nullptr;

// The site whose emulation runs on this thread: a fault on the game's own bad
// pointer is then reported as the game's. Initial-exec, so that reaching it
// is one fs-relative access and never a call.
[[gnu::tls_model("initial-exec")]] thread_local const isa_site* emulating = nullptr;

struct emulating_scope {
    explicit emulating_scope(const isa_site* site) { emulating = site; }
    ~emulating_scope() { emulating = nullptr; }
    emulating_scope(const emulating_scope&) = delete;
    emulating_scope& operator=(const emulating_scope&) = delete;
};

u64 width_mask(unsigned width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

u64 operand_address(const isa_site& s, const u64* r) {
    if (s.flags & kIsaRipRelative) {
        return reinterpret_cast<u64>(emulate_image) + s.disp;
    }
    u64 address = s.disp;
    if (s.base != kIsaNoRegister) {
        address += r[1 + (s.base & 15)];
    }
    if (s.index != kIsaNoRegister) {
        address += static_cast<u64>(s.scale) * r[1 + (s.index & 15)];
    }
    return address;
}

u64 load(u64 address, unsigned width) {
    switch (width) {
    case 16: {
        u16 v;
        __builtin_memcpy(&v, reinterpret_cast<const void*>(address), 2);
        return v;
    }
    case 32: {
        u32 v;
        __builtin_memcpy(&v, reinterpret_cast<const void*>(address), 4);
        return v;
    }
    default: {
        u64 v;
        __builtin_memcpy(&v, reinterpret_cast<const void*>(address), 8);
        return v;
    }
    }
}

void store(u64 address, unsigned width, u64 value) {
    switch (width) {
    case 16: {
        const u16 v = static_cast<u16>(value);
        __builtin_memcpy(reinterpret_cast<void*>(address), &v, 2);
        break;
    }
    case 32: {
        const u32 v = static_cast<u32>(value);
        __builtin_memcpy(reinterpret_cast<void*>(address), &v, 4);
        break;
    }
    default:
        __builtin_memcpy(reinterpret_cast<void*>(address), &value, 8);
        break;
    }
}

u64 read_operand(const isa_site& s, const u64* r, u8 field) {
    if (field == kIsaNoRegister) {
        return load(operand_address(s, r), s.width);
    }
    return r[1 + (field & 15)] & width_mask(s.width);
}

void write_operand(const isa_site& s, u64* r, u8 field, u64 value) {
    if (field == kIsaNoRegister) {
        store(operand_address(s, r), s.width, value);
        return;
    }
    u64& reg = r[1 + (field & 15)];
    switch (s.width) {
    case 16:
        reg = (reg & ~0xFFFFull) | (value & 0xFFFF);
        break;
    case 32:
        reg = value & 0xFFFFFFFFull;
        break;
    default:
        reg = value;
        break;
    }
}

u64 byte_swap(u64 v, unsigned width) {
    u64 out = 0;
    for (unsigned i = 0; i < width / 8; ++i) {
        out = (out << 8) | ((v >> (8 * i)) & 0xFF);
    }
    return out;
}

u64 leading_zeros(u64 v, unsigned width) {
    u64 n = 0;
    for (int bit = static_cast<int>(width) - 1; bit >= 0 && !((v >> bit) & 1); --bit) {
        ++n;
    }
    return n;
}

u64 trailing_zeros(u64 v, unsigned width) {
    u64 n = 0;
    while (n < width && !((v >> n) & 1)) {
        ++n;
    }
    return n;
}

u32 defined_flags(unsigned kind) {
    switch (kind) {
    case isa_lzcnt:
    case isa_tzcnt:
        return 0x41;
    case isa_andn:
    case isa_blsi:
    case isa_blsmsk:
    case isa_blsr:
        return 0x8C1;
    case isa_bextr:
        return 0x841;
    default:
        return 0;
    }
}

} // namespace

void isa_emulate_set_image(const u8* image) { emulate_image = image; }

const isa_site* isa_emulating_site() { return emulating; }

// Kept apart from isa_emulate's own call, which must not go through the PLT.
u32 isa_defined_flags(unsigned kind) { return defined_flags(kind); }

extern "C" void isa_emulate(const isa_site* site, u64* r) {
    const isa_site& s = *site;
    if (s.kind < isa_movbe_load || s.kind > isa_blsr) {
        return; // the F16C kinds are refused before patching; 12 and 13 have their own stub
    }
    const emulating_scope scope(site);
    const unsigned w = s.width;
    const u64 mask = width_mask(w);
    const u64 top = 1ull << (w - 1);
    const u64 src = read_operand(s, r, s.src1);
    u64 result = 0;
    u64 flags = 0;
    switch (s.kind) {
    case isa_movbe_load:
    case isa_movbe_store:
        write_operand(s, r, s.dest, byte_swap(src, w));
        return;
    case isa_lzcnt:
    case isa_tzcnt:
        result = s.kind == isa_lzcnt ? leading_zeros(src, w) : trailing_zeros(src, w);
        flags = (src == 0 ? kCf : 0) | (result == 0 ? kZf : 0);
        break;
    case isa_andn:
        result = ~src & read_operand(s, r, s.src2) & mask;
        flags = (result & top ? kSf : 0) | (result == 0 ? kZf : 0);
        break;
    case isa_bextr: {
        const u64 control = read_operand(s, r, s.src2);
        const unsigned start = control & 0xFF;
        const unsigned length = (control >> 8) & 0xFF;
        if (start < w && length != 0) {
            const unsigned keep = length < w - start ? length : w - start;
            result = (src >> start) & width_mask(keep);
        }
        flags = result == 0 ? kZf : 0;
        break;
    }
    case isa_blsi:
        result = src & (0 - src) & mask;
        flags = result != 0 ? (kCf | (result & top ? kSf : 0)) : kZf;
        break;
    case isa_blsmsk:
        result = (src ^ (src - 1)) & mask;
        flags = (result & top ? kSf : 0) | (src == 0 ? kCf : 0);
        break;
    case isa_blsr:
        result = src & (src - 1) & mask;
        flags = (result & top ? kSf : 0) | (result == 0 ? kZf : 0) | (src == 0 ? kCf : 0);
        break;
    default:
        return;
    }
    write_operand(s, r, s.dest, result);
    const u64 defined = defined_flags(s.kind);
    r[0] = (r[0] & ~defined) | (flags & defined);
}
