// Built with -mgeneral-regs-only and without library calls: the stubs save
// only the general registers and the flags, so nothing here may touch the
// vector or x87 state of the interrupted code.
#include "emulate.h"

namespace {

// Bit positions in the x86 flags register, the same layout as registers[0].
constexpr u64 kCf = 0x1;
constexpr u64 kZf = 0x40;
constexpr u64 kSf = 0x80;
constexpr u64 kOf = 0x800;

// Must be set before a RIP-relative site is emulated; isa_rewrite_apply does so before it patches
// anything.
const u8* emulate_image = nullptr;

// The site whose emulation runs on this thread: a fault on the game's own bad
// pointer is then reported as the game's. Initial-exec, so that reaching it
// is one fs-relative access and never a call.
[[gnu::tls_model("initial-exec")]] thread_local const isa_site* emulating = nullptr;

// Clears the marker on every return path of the emulators. It resets to null instead of restoring
// an earlier value, so scopes must not be nested; a copy would clear the marker too early.
struct emulating_scope {
    explicit emulating_scope(const isa_site* site) { emulating = site; }
    ~emulating_scope() { emulating = nullptr; }
    emulating_scope(const emulating_scope&) = delete;
    emulating_scope& operator=(const emulating_scope&) = delete;
};

// The full width is a separate case because shifting a 64-bit value by 64 is undefined. A width of
// 5 gives 0x1F, which bextr uses for its field length.
u64 width_mask(unsigned width) { return width >= 64 ? ~0ull : (1ull << width) - 1; }

// Register n is at r[n + 1], since r[0] holds the flags. Unsigned wrap-around makes negative
// displacements work: 0xFFFFFFFFFFFFFFF8 subtracts 8. For a RIP-relative site disp is already an
// offset from the image base.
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

// The fixed-size copies permit unaligned addresses, as the game's operands may be. Narrow values
// come back zero-extended, which the bit counts and comparisons with zero rely on.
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

// Writes exactly the operand's bytes, so that neighbouring memory stays as it was.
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

// Follows the x86 rules for partial registers. With 0x1122334455667788 in the register and the
// value 0xABCD, a 16-bit write leaves 0x112233445566ABCD, while a 32-bit write clears the upper
// half and leaves 0xABCD.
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

// Takes bytes from the low end and pushes them upwards: 0x1234 at width 16 gives 0x34, then
// 0x3412. Bits above the width are ignored.
u64 byte_swap(u64 v, unsigned width) {
    u64 out = 0;
    for (unsigned i = 0; i < width / 8; ++i) {
        out = (out << 8) | ((v >> (8 * i)) & 0xFF);
    }
    return out;
}

// Zero yields the full width, as lzcnt requires; 0x00F0 at width 16 yields 8. The counter is
// signed so that the loop can end at -1.
u64 leading_zeros(u64 v, unsigned width) {
    u64 n = 0;
    for (int bit = static_cast<int>(width) - 1; bit >= 0 && !((v >> bit) & 1); --bit) {
        ++n;
    }
    return n;
}

// The bound is tested before the shift, so zero yields the width without ever shifting by 64.
u64 trailing_zeros(u64 v, unsigned width) {
    u64 n = 0;
    while (n < width && !((v >> n) & 1)) {
        ++n;
    }
    return n;
}

// MXCSR exception flags and fields.
constexpr u32 kInvalid = 0x01;
constexpr u32 kDenormal = 0x02;
constexpr u32 kOverflow = 0x08;
constexpr u32 kUnderflow = 0x10;
constexpr u32 kPrecision = 0x20;
// A control bit, unlike the exception flags above: it is read from MXCSR and not raised by a
// conversion.
constexpr u32 kDaz = 0x40;
constexpr unsigned kRoundingShift = 13;
// Bit 2 of the instruction's immediate: when set, the rounding mode comes from MXCSR; when clear,
// from the immediate's low two bits.
constexpr u8 kImmediateUsesMxcsr = 4;

// The values equal both the MXCSR rounding field and the low immediate bits, so either can be used
// without translation.
enum rounding : unsigned { nearest = 0, down = 1, up = 2, toward_zero = 3 };

// The length is known only at run time, where a memcpy could become a library call.
void copy_bytes(u8* to, const u8* from, unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
        to[i] = from[i];
    }
}

// Whether dropping rest (below the kept bits, halfway its midpoint) rounds
// the magnitude up.
bool round_up(u64 kept, u64 rest, u64 halfway, unsigned mode, bool negative) {
    if (rest == 0) {
        return false;
    }
    switch (mode) {
    case nearest:
        // A tie goes to the even neighbour: kept 5 becomes 6, kept 4 stays.
        return rest > halfway || (rest == halfway && (kept & 1));
    case down:
        return negative;
    case up:
        return !negative;
    default:
        return false;
    }
}

// The flags that isa_emulate may replace, built from CF 0x1, ZF 0x40, SF 0x80 and OF 0x800: 0x41
// is CF and ZF, 0x841 adds OF, 0x8C1 adds SF as well. Zero, as for movbe, means that the flags
// stay untouched.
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

// Widening is exact, so only a signalling NaN raises a flag. The exponent moves from bias 15 to
// bias 127 and the mantissa up by 13 bits: 0x3C00 has exponent 15, which becomes 127, giving
// 0x3F800000. Flags are OR-ed in, so the caller has to start them at zero.
u32 isa_half_to_single(u16 h, u32* flags) noexcept {
    const u32 sign = static_cast<u32>(h & 0x8000) << 16;
    const u32 exponent = (h >> 10) & 0x1F;
    u32 mantissa = h & 0x3FF;
    if (exponent == 0x1F) {
        if (mantissa == 0) {
            return sign | 0x7F800000;
        }
        if (!(mantissa & 0x200)) {
            *flags |= kInvalid; // a signalling NaN comes out quiet
        }
        return sign | 0x7FC00000 | (mantissa << 13);
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return sign;
        }
        // Every half denormal is a normal single: shift its leading one up.
        u32 e = 127 - 15 + 1;
        // Ends because the mantissa is non-zero here. The smallest half, 0x0001, needs ten shifts,
        // so e falls from 113 to 103, which is 2^-24.
        while (!(mantissa & 0x400)) {
            mantissa <<= 1;
            --e;
        }
        return sign | (e << 23) | ((mantissa & 0x3FF) << 13);
    }
    return sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
}

// Splits the significand into the bits a half can hold and the rest, rounds, and derives the flags
// from what was dropped. Like its counterpart it only adds to *flags.
u16 isa_single_to_half(u32 f, unsigned mode, bool daz, u32* flags) noexcept {
    const u16 sign = static_cast<u16>((f >> 16) & 0x8000);
    const u32 exponent = (f >> 23) & 0xFF;
    const u32 mantissa = f & 0x7FFFFF;
    if (exponent == 0xFF) {
        if (mantissa == 0) {
            return sign | 0x7C00;
        }
        if (!(mantissa & 0x400000)) {
            *flags |= kInvalid;
        }
        // The quiet bit is forced and the top ten mantissa bits survive, so a NaN cannot turn into
        // an infinity when its low bits are dropped.
        return static_cast<u16>(sign | 0x7E00 | (mantissa >> 13));
    }
    if (exponent == 0 && (mantissa == 0 || daz)) {
        return sign;
    }
    // value = significand x 2^(unbiased - 23), significand below 2^24
    u64 significand = mantissa;
    int unbiased = -126;
    if (exponent == 0) {
        *flags |= kDenormal;
    } else {
        significand |= 0x800000;
        unbiased = static_cast<int>(exponent) - 127;
    }
    const bool negative = sign != 0;
    const int half_exponent = unbiased + 15;
    // Bits of the significand that do not fit: 13 for a normal half, more
    // for a denormal one (its exponent stays at the minimum).
    int shift = 13 + (half_exponent < 1 ? 1 - half_exponent : 0);
    // The smallest inputs would ask for a shift of 125, which is undefined for 64 bits. From 25 on
    // the result is the same anyway: kept is 0 and rest lies below the midpoint, as the
    // significand is under 2^24.
    if (shift > 40) {
        shift = 40;
    }
    const u64 kept = significand >> shift;
    const u64 rest = significand & ((1ull << shift) - 1);
    const bool increment = round_up(kept, rest, 1ull << (shift - 1), mode, negative);
    // A normal half: biased exponent above the kept bits' implicit one; the
    // carry of the increment moves into the exponent by itself.
    u64 bits = half_exponent >= 1 ? (static_cast<u64>(half_exponent - 1) << 10) + kept : kept;
    bits += increment ? 1 : 0;
    // Checked after the increment, because rounding alone can overflow. 65520 has kept 0x7FF and a
    // rest exactly halfway, so bits goes from 0x7BFF to 0x7C00.
    if (half_exponent >= 31 || bits >= 0x7C00) {
        *flags |= kOverflow | kPrecision;
        // A directed mode that points away from the infinity stops at the largest finite half,
        // 0x7BFF.
        const bool to_infinity = mode == nearest || (mode == up && !negative) || (mode == down && negative);
        return static_cast<u16>(sign | (to_infinity ? 0x7C00 : 0x7BFF));
    }
    if (rest != 0) {
        *flags |= kPrecision;
        // Tininess is judged after rounding to the half's precision with an
        // unbounded exponent: only a value just below the smallest normal
        // can round up to it and so not be tiny.
        bool tiny = half_exponent < 1;
        // With significand 0xFFE000 the denormal rounding reaches 0x400, the smallest normal, yet
        // normal_kept is 0x7FF with no rest, so the value still counts as tiny. With 0xFFF000 the
        // tie carries to 0x800 and it does not.
        if (half_exponent == 0) {
            const u64 normal_kept = significand >> 13;
            const u64 normal_rest = significand & 0x1FFF;
            tiny = normal_kept + (round_up(normal_kept, normal_rest, 0x1000, mode, negative) ? 1 : 0) < 0x800;
        }
        if (tiny) {
            *flags |= kUnderflow;
        }
    }
    return static_cast<u16>(sign | bits);
}

// Converts four or eight lanes one by one, collecting their flags in a local that reaches MXCSR at
// the end. Results for a register go to v->dst, which the stub loads back.
extern "C" void isa_emulate_f16c(const isa_site* site, u64* r, isa_vector_state* v) {
    const isa_site& s = *site;
    const emulating_scope scope(site);
    const unsigned lanes = s.width == 32 ? 8 : 4;
    u32 flags = 0;
    if (s.kind == isa_vcvtph2ps) {
        u8 halves[16];
        if (s.src1 == kIsaNoRegister) {
            // Reads exactly 8 or 16 bytes: a longer read could fault on a page that the
            // instruction itself does not touch.
            copy_bytes(halves, reinterpret_cast<const u8*>(operand_address(s, r)), 2 * lanes);
        } else {
            copy_bytes(halves, v->src, 2 * lanes);
        }
        // The four-lane form must also zero the upper half of the destination register.
        for (unsigned i = 0; i < 32; ++i) {
            v->dst[i] = 0;
        }
        for (unsigned i = 0; i < lanes; ++i) {
            const u16 h = static_cast<u16>(halves[2 * i] | (halves[2 * i + 1] << 8));
            const u32 single = isa_half_to_single(h, &flags);
            for (unsigned b = 0; b < 4; ++b) {
                v->dst[4 * i + b] = static_cast<u8>(single >> (8 * b));
            }
        }
    } else if (s.kind == isa_vcvtps2ph) {
        // The immediate is the instruction's last byte: with length 6 it is bytes[5].
        const u8 immediate = s.bytes[(s.length - 1) & 15];
        const unsigned mode =
            immediate & kImmediateUsesMxcsr ? (v->mxcsr >> kRoundingShift) & 3 : immediate & 3u;
        const bool daz = (v->mxcsr & kDaz) != 0;
        u8 halves[16] = {};
        for (unsigned i = 0; i < lanes; ++i) {
            const u8* p = v->src + 4 * i;
            const u32 single = static_cast<u32>(p[0]) | (static_cast<u32>(p[1]) << 8) |
                               (static_cast<u32>(p[2]) << 16) | (static_cast<u32>(p[3]) << 24);
            const u16 h = isa_single_to_half(single, mode, daz, &flags);
            halves[2 * i] = static_cast<u8>(h);
            halves[2 * i + 1] = static_cast<u8>(h >> 8);
        }
        // Memory is written only after all lanes are converted, and only with the bytes that
        // belong to them.
        if (s.dest == kIsaNoRegister) {
            copy_bytes(reinterpret_cast<u8*>(operand_address(s, r)), halves, 2 * lanes);
        } else {
            for (unsigned i = 0; i < 32; ++i) {
                v->dst[i] = i < 16 ? halves[i] : 0;
            }
        }
    }
    // The exception flags are sticky, so they are added to those already set. Coming after the
    // operand accesses, this leaves MXCSR unchanged if one of them faults.
    v->mxcsr |= flags;
}

// Reads the operands, computes the result and flags, writes the destination and merges the flags
// last. Sources are read before the write, so the destination may be the same register as a
// source.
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
    // One path serves both directions, because the operand marked 255 decides which side is
    // memory. Returning here skips the flag merge.
    case isa_movbe_load:
    case isa_movbe_store:
        write_operand(s, r, s.dest, byte_swap(src, w));
        return;
    case isa_lzcnt:
    case isa_tzcnt:
        result = s.kind == isa_lzcnt ? leading_zeros(src, w) : trailing_zeros(src, w);
        // Carry reports a zero source and zero reports a zero count, so the two exclude each
        // other: source 0 gives the width and sets only carry.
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
        // Control 0x0804 means start 4, length 8: 0xABCD gives 0xBC. A start beyond the operand
        // gives zero and avoids an undefined shift; a field that runs past the top is cut off
        // there.
        if (start < w && length != 0) {
            const unsigned keep = length < w - start ? length : w - start;
            result = (src >> start) & width_mask(keep);
        }
        flags = result == 0 ? kZf : 0;
        break;
    }
    case isa_blsi:
        // Isolates the lowest set bit: 0x58 gives 0x08. Carry here means a non-zero source, the
        // opposite of blsmsk and blsr.
        result = src & (0 - src) & mask;
        flags = result != 0 ? (kCf | (result & top ? kSf : 0)) : kZf;
        break;
    case isa_blsmsk:
        // Masks up to and including the lowest set bit: 0x58 gives 0x0F. A zero source wraps to
        // all ones, so the result is never zero and ZF stays clear.
        result = (src ^ (src - 1)) & mask;
        flags = (result & top ? kSf : 0) | (src == 0 ? kCf : 0);
        break;
    case isa_blsr:
        // Clears the lowest set bit: 0x58 gives 0x50.
        result = src & (src - 1) & mask;
        flags = (result & top ? kSf : 0) | (result == 0 ? kZf : 0) | (src == 0 ? kCf : 0);
        break;
    default:
        return;
    }
    write_operand(s, r, s.dest, result);
    // Only the defined flags are replaced. No case above sets OF, so it is cleared wherever the
    // mask includes it.
    const u64 defined = defined_flags(s.kind);
    r[0] = (r[0] & ~defined) | (flags & defined);
}
