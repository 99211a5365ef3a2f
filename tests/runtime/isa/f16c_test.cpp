// The emulated F16C conversions against this CPU's own, bit for bit and flag
// for flag: every half value, and a large sample of singles with the special
// values, in every rounding mode of the immediate and of MXCSR, with and
// without denormals-are-zero.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "emulate.h"

namespace {

constexpr u32 kDefaultMxcsr = 0x1F80; // all exceptions masked, nearest even
constexpr u32 kFlagBits = 0x3F;
constexpr u32 kDaz = 0x40;

struct host_result {
    u32 value;
    u32 mxcsr;
};

// The value register is written before the last two stores, so it is
// early-clobber: it must not hold a store's address.

host_result host_half_to_single(u16 h, u32 mxcsr) {
    u32 saved, out, value;
    const u32 in = h;
    asm volatile("vstmxcsr %[saved]\n\t"
                 "vldmxcsr %[mxcsr]\n\t"
                 "vmovd %[in], %%xmm0\n\t"
                 "vcvtph2ps %%xmm0, %%xmm0\n\t"
                 "vmovd %%xmm0, %[value]\n\t"
                 "vstmxcsr %[out]\n\t"
                 "vldmxcsr %[saved]"
                 : [saved] "=m"(saved), [out] "=m"(out), [value] "=&r"(value)
                 : [mxcsr] "m"(mxcsr), [in] "r"(in)
                 : "xmm0");
    return {value, out};
}

template <int Immediate>
host_result host_single_to_half_imm(u32 f, u32 mxcsr) {
    u32 saved, out, value;
    asm volatile("vstmxcsr %[saved]\n\t"
                 "vldmxcsr %[mxcsr]\n\t"
                 "vmovd %[in], %%xmm0\n\t"
                 "vcvtps2ph %[imm], %%xmm0, %%xmm0\n\t"
                 "vmovd %%xmm0, %[value]\n\t"
                 "vstmxcsr %[out]\n\t"
                 "vldmxcsr %[saved]"
                 : [saved] "=m"(saved), [out] "=m"(out), [value] "=&r"(value)
                 : [mxcsr] "m"(mxcsr), [in] "r"(f), [imm] "i"(Immediate)
                 : "xmm0");
    return {value & 0xFFFF, out};
}

host_result host_single_to_half(u32 f, int immediate, u32 mxcsr) {
    switch (immediate) {
    case 0: return host_single_to_half_imm<0>(f, mxcsr);
    case 1: return host_single_to_half_imm<1>(f, mxcsr);
    case 2: return host_single_to_half_imm<2>(f, mxcsr);
    case 3: return host_single_to_half_imm<3>(f, mxcsr);
    default: return host_single_to_half_imm<4>(f, mxcsr);
    }
}

bool host_has_f16c() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("f16c");
}

TEST(IsaF16c, EveryHalfConvertsAsTheHardwareDoes) {
    if (!host_has_f16c()) {
        GTEST_SKIP() << "this CPU has no F16C to compare with";
    }
    for (const u32 mxcsr : {kDefaultMxcsr, kDefaultMxcsr | kDaz | 0x8000}) {
        for (u32 h = 0; h <= 0xFFFF; ++h) {
            const host_result want = host_half_to_single(static_cast<u16>(h), mxcsr);
            u32 flags = 0;
            const u32 got = isa_half_to_single(static_cast<u16>(h), &flags);
            ASSERT_EQ(got, want.value) << std::hex << "half 0x" << h << " mxcsr 0x" << mxcsr;
            ASSERT_EQ(flags, want.mxcsr & kFlagBits) << std::hex << "half 0x" << h << " mxcsr 0x" << mxcsr;
        }
    }
}

TEST(IsaF16c, SinglesConvertAsTheHardwareDoesInEveryRoundingMode) {
    if (!host_has_f16c()) {
        GTEST_SKIP() << "this CPU has no F16C to compare with";
    }
    std::vector<u32> singles = {
        0x00000000, 0x80000000, 0x7F800000, 0xFF800000, // zeros, infinities
        0x7FC00000, 0xFFC12345, 0x7F800001, 0xFFA00001, // quiet and signalling NaNs with payloads
        0x00000001, 0x807FFFFF, 0x00400000,             // single denormals
        0x477FE000, 0x477FEFFF, 0x477FF000, 0x477FFFFF, 0x47800000, 0xC77FF000, // around the largest half
        0x38800000, 0x387FFFFF, 0x387FE000, 0x387FC000, 0x33800000, 0x33000000, 0x33000001, 0xB3000000, // smallest ones
        0x3F800000, 0x3EAAAAAB, 0x3F801000, 0x3F803000, 0x3F800FFF, 0xBF801000, // ties and near-ties
    };
    std::mt19937 random(20240611);
    for (int i = 0; i < 400000; ++i) {
        singles.push_back(static_cast<u32>(random()));
    }
    // Values in the half's range, where the rounding matters most.
    std::uniform_int_distribution<u32> in_range(0x33000000, 0x47800000);
    for (int i = 0; i < 400000; ++i) {
        singles.push_back(in_range(random) | (random() & 0x80000000u));
    }
    for (int immediate = 0; immediate <= 4; ++immediate) {
        for (u32 rc = 0; rc < (immediate == 4 ? 4u : 1u); ++rc) {
            for (const u32 daz : {0u, kDaz}) {
                const u32 mxcsr = kDefaultMxcsr | daz | (immediate == 4 ? rc << 13 : (3u - static_cast<u32>(immediate)) << 13);
                const unsigned mode = immediate == 4 ? rc : static_cast<unsigned>(immediate);
                for (const u32 f : singles) {
                    const host_result want = host_single_to_half(f, immediate, mxcsr);
                    u32 flags = 0;
                    const u16 got = isa_single_to_half(f, mode, daz != 0, &flags);
                    ASSERT_EQ(got, want.value) << std::hex << "single 0x" << f << " imm " << immediate << " mxcsr 0x" << mxcsr;
                    ASSERT_EQ(flags, want.mxcsr & kFlagBits)
                        << std::hex << "single 0x" << f << " imm " << immediate << " mxcsr 0x" << mxcsr;
                }
            }
        }
    }
}

} // namespace
