// Kernels that LLVM's code generator wrote for the console's GPU (or that
// its assembler encoded), in kernels/, compiled by the whole recompiler for
// the device's own subgroup size, run there, and every word they write
// compared with a CPU reference of what the console's GPU computes.
#include <gtest/gtest.h>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>

#include "gcn_compiled.h"
#include "kernels/gcn_kernels.h"
#include "shader_recompiler/exception.h"

namespace {

using namespace GcnCompiled;
using GcnKernels::GcnKernel;

// Every kernel reads and writes one buffer through the V# in s[0:3]; the
// workgroup id x is in s4 and the thread ids in v0 (v1, v2).
struct Kernel {
    explicit Kernel(const GcnKernel& kernel, u32 workgroup_x, u32 words, u32 workgroup_y = 1) {
        const u64 base = 0x40000;
        cs.user_data = {static_cast<u32>(base), static_cast<u32>(base >> 32), 4 * words, 0x27FACu};
        cs.runtime_info.num_user_data = 4;
        const u32 mode = (kernel.rsrc1 >> 12) & 0xFF;
        cs.runtime_info.fp_round_mode32 = mode & 3;
        cs.runtime_info.fp_round_mode16_64 = (mode >> 2) & 3;
        cs.runtime_info.fp_denorm_mode32 = kernel.rsrc1 != 0 ? (mode >> 4) & 3 : 3;
        cs.runtime_info.fp_denorm_mode16_64 = kernel.rsrc1 != 0 ? (mode >> 6) & 3 : 3;
        cs.runtime_info.cs_info.workgroup_size = {workgroup_x, workgroup_y, 1};
        cs.runtime_info.cs_info.tgid_enable = {true, false, false};
        cs.profile.max_shared_memory_size = 32768;
        cs.profile.support_float64 = true;
        cs.profile.support_int64 = true;
        // The device's own size: a 64-lane wave spans several subgroups
        // where it is smaller.
        cs.profile.subgroup_size = SpirvTest::DeviceSubgroupSize();
        code = kernel.code;
    }

    std::vector<u32> Compile() { return cs.Run(code, {}, {IR::Attribute::LocalInvocationId}); }

    // The buffers after `groups` workgroups ran over them.
    std::vector<std::vector<u32>> RunBuffers(u32 groups, const std::vector<std::vector<u32>>& buffers) {
        const std::vector<u32> module = Compile();
        const SpirvTest::ComputeRun run = SpirvTest::RunCompute(module, groups, buffers);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        EXPECT_EQ(run.buffers.size(), buffers.size());
        return run.buffers;
    }
    std::vector<u32> Run(u32 groups, const std::vector<u32>& data) {
        const std::vector<std::vector<u32>> buffers = RunBuffers(groups, {data});
        return buffers.empty() ? std::vector<u32>{} : buffers[0];
    }

    // The message the compile is refused with, empty when it compiles.
    std::string Refusal() {
        try {
            const CompileScope scope;
            (void)Compile();
        } catch (const CompileError& error) {
            return error.what();
        }
        return {};
    }

    Compiled cs{HwStage::Compute, SwStage::Compute};
    std::vector<u32> code;
};

void ExpectWords(const std::vector<u32>& got, const std::vector<u32>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << "word " << i << std::hex << ": 0x" << got[i] << ", expected 0x"
                                       << expected[i];
    }
}

constexpr u32 Untouched = 0xDEADBEEFu;

TEST(GcnKernels, DeviceSubgroupIsNarrowerThanAWave) {
    // The wave-wide cases below are meant to cross subgroups; on a device
    // of 64-lane subgroups they still run, but prove less.
    EXPECT_GT(SpirvTest::DeviceSubgroupSize(), 0u);
    if (SpirvTest::DeviceSubgroupSize() >= 64) {
        GTEST_SKIP() << "64-lane subgroups";
    }
}

// wave_atomic_add.ll: an atomic add of every active lane's value to one
// counter, which the compiler turns into a loop over the wave's EXEC mask
// (s_ff1, v_readlane, v_writelane of the running sum) and one atomic from
// the first lane (v_mbcnt of EXEC), whose result v_readfirstlane hands to
// every lane. Lanes 0 to 9 and every seventh lane are inactive, so the first
// host subgroup has none.
TEST(GcnKernels, AtomicAddOfTheWaveIsOneLoopAndOneAtomic) {
    std::vector<u32> data(512, Untouched);
    for (u32 t = 0; t < 64; ++t) {
        data[t] = t < 10 || t % 7 == 3 ? 5000 + t : 3 * t + 1;
    }
    data[256] = 1000;
    std::vector<u32> expected = data;
    u32 sum = 0;
    for (u32 t = 0; t < 64; ++t) {
        if (data[t] < 1000) {
            expected[128 + t] = data[256] + sum;
            sum += data[t];
        }
    }
    expected[256] = data[256] + sum;
    Kernel kernel{GcnKernels::kWaveAtomicAdd, 64, 512};
    ExpectWords(kernel.Run(1, data), expected);
}

// A scrambled value for index i.
u32 Mixed(u32 i) {
    u32 x = i * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    return x * 2246822519u;
}

// wave_lanes.ll: v_readfirstlane in a branch that lanes 0 to 2 + 5 g of
// group g skip, v_readlane of lane (7 g + 9) mod 64 (an SGPR), v_writelane
// of lane (7 g + 40) mod 64 (through M0), over four groups.
TEST(GcnKernels, LaneReadsAndWritesSeeTheWholeWave) {
    std::vector<u32> data(1024, Untouched);
    for (u32 g = 0; g < 4; ++g) {
        for (u32 t = 0; t < 64; ++t) {
            data[64 * g + t] = t <= 2 + 5 * g || t % 11 == 4 ? Mixed(t) % 100 : 101 + Mixed(64 * g + t) % 100000;
        }
    }
    std::vector<u32> expected = data;
    for (u32 g = 0; g < 4; ++g) {
        const u32* const x = &data[64 * g];
        const u32 first = static_cast<u32>(std::find_if(x, x + 64, [](u32 v) { return v > 100; }) - x);
        for (u32 t = 0; t < 64; ++t) {
            const u32 gid = 64 * g + t;
            if (x[t] > 100) {
                expected[256 + gid] = x[first];
            }
            expected[512 + gid] = x[(7 * g + 9) & 63];
            expected[768 + gid] = t == ((7 * g + 40) & 63) ? g : x[t];
        }
    }
    Kernel kernel{GcnKernels::kWaveLanes, 64, 1024};
    ExpectWords(kernel.Run(4, data), expected);
}

// The ballot of two groups' odd values among the lanes of a branch, and
// what each lane writes: the ballot's bit count and lowest lane (s_bcnt1,
// s_ff1 on VCC), and the lanes of it below its own (v_mbcnt).
std::vector<u32> MaskData() {
    std::vector<u32> data(1024, Untouched);
    for (u32 i = 0; i < 128; ++i) {
        const u32 t = i % 64;
        // Group 0: its first subgroup of 8 lanes outside the branch.
        data[i] = (i < 64 && t < 8) || t % 5 == 2 ? 7 : 101 + Mixed(i) % 1000;
    }
    return data;
}

TEST(GcnKernels, MasksOfCompareResultsAreWaveWide) {
    const std::vector<u32> data = MaskData();
    std::vector<u32> expected = data;
    for (u32 g = 0; g < 2; ++g) {
        u64 ballot = 0;
        for (u32 t = 0; t < 64; ++t) {
            const u32 x = data[64 * g + t];
            ballot |= x > 100 && (x & 1) ? u64{1} << t : 0;
        }
        const u32 count = static_cast<u32>(std::popcount(ballot));
        const u32 lowest = ballot == 0 ? 64 : static_cast<u32>(std::countr_zero(ballot));
        for (u32 t = 0; t < 64; ++t) {
            if (data[64 * g + t] > 100) {
                expected[256 + 64 * g + t] = count << 16 | lowest;
                expected[512 + 64 * g + t] = static_cast<u32>(std::popcount(ballot & ((u64{1} << t) - 1)));
            }
        }
    }
    Kernel kernel{GcnKernels::kWaveMasks, 64, 1024};
    ExpectWords(kernel.Run(2, data), expected);
}

// wave_exec_branches.s: S_CBRANCH_EXECZ over scalar work that the wave runs
// (lanes 0 to 31 in EXEC) and skips (none), S_CBRANCH_VCCZ with one lane of
// VCC set and with none, and a scalar loop over the lanes of a compare's
// mask. Every thread stores 7 + 16 * 5 + 256 * (1 + 16 * 13).
TEST(GcnKernels, ExecAndVccBranchesAreDecidedForTheWave) {
    const u32 value = 7 + 16 * 5 + 256 * (1 + 16 * 13);
    Kernel kernel{GcnKernels::kWaveExecBranches, 64, 64};
    ExpectWords(kernel.Run(1, std::vector<u32>(64, Untouched)), std::vector<u32>(64, value));
}

// wave_groups.ll: two waves per workgroup, each with its own ballot, bit
// count, lowest lane and lane 40, in control flow every thread takes.
TEST(GcnKernels, EachWaveOfAWorkgroupHasItsOwnLanes) {
    std::vector<u32> data(1024, Untouched);
    for (u32 i = 0; i < 256; ++i) {
        data[i] = Mixed(i) & (i % 64 < 19 ? ~1u : ~0u);
    }
    std::vector<u32> expected = data;
    for (u32 wave = 0; wave < 4; ++wave) {
        u64 ballot = 0;
        for (u32 t = 0; t < 64; ++t) {
            ballot |= (data[64 * wave + t] & 1) ? u64{1} << t : 0;
        }
        for (u32 t = 0; t < 64; ++t) {
            const u32 gid = 64 * wave + t;
            expected[256 + 3 * gid] = static_cast<u32>(std::popcount(ballot));
            expected[257 + 3 * gid] = ballot == 0 ? 64 : static_cast<u32>(std::countr_zero(ballot));
            expected[258 + 3 * gid] = data[64 * wave + 40];
        }
    }
    Kernel kernel{GcnKernels::kWaveGroups, 128, 1024};
    ExpectWords(kernel.Run(2, data), expected);
}

// The same kernel in one workgroup of 96 threads: its second wave has lanes
// 0 to 31 only, so its masks hold those; lane 40 of that wave does not
// exist, and what a read of it gives is not checked.
TEST(GcnKernels, APartlyFilledWaveHasOnlyItsLanes) {
    std::vector<u32> data(1024, Untouched);
    for (u32 i = 0; i < 96; ++i) {
        data[i] = Mixed(i + 300);
    }
    std::vector<u32> expected = data;
    for (u32 wave = 0; wave < 2; ++wave) {
        const u32 lanes = wave == 0 ? 64 : 32;
        u64 ballot = 0;
        for (u32 t = 0; t < lanes; ++t) {
            ballot |= (data[64 * wave + t] & 1) ? u64{1} << t : 0;
        }
        for (u32 t = 0; t < lanes; ++t) {
            const u32 gid = 64 * wave + t;
            expected[256 + 3 * gid] = static_cast<u32>(std::popcount(ballot));
            expected[257 + 3 * gid] = ballot == 0 ? 64 : static_cast<u32>(std::countr_zero(ballot));
            expected[258 + 3 * gid] = data[40];
        }
    }
    Kernel kernel{GcnKernels::kWaveGroups, 96, 1024};
    std::vector<u32> got = kernel.Run(1, data);
    ASSERT_EQ(got.size(), expected.size());
    for (u32 gid = 64; gid < 96; ++gid) {
        got[258 + 3 * gid] = expected[258 + 3 * gid];
    }
    ExpectWords(got, expected);
}

// wave_groups_divergent.ll: the ballot of a branch's lanes runs for a
// workgroup of one wave, and is refused, naming the compare, for two waves
// that may take the branch apart.
TEST(GcnKernels, WaveWideWorkInBranchesOfSeveralWavesIsRefused) {
    const std::vector<u32> data = MaskData();
    std::vector<u32> expected = data;
    u64 ballot = 0;
    for (u32 t = 0; t < 64; ++t) {
        ballot |= data[t] > 100 && (data[t] & 1) ? u64{1} << t : 0;
    }
    for (u32 t = 0; t < 64; ++t) {
        if (data[t] > 100) {
            expected[256 + t] = static_cast<u32>(std::popcount(ballot));
        }
    }
    Kernel one_wave{GcnKernels::kWaveGroupsDivergent, 64, 1024};
    ExpectWords(one_wave.Run(1, data), expected);

    Kernel two_waves{GcnKernels::kWaveGroupsDivergent, 128, 1024};
    const std::string refusal = two_waves.Refusal();
    if (SpirvTest::DeviceSubgroupSize() < 64) {
        EXPECT_NE(refusal.find("V_CMP_NE_U32 at 0x24: a wave-wide operation"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("128-invocation workgroup"), std::string::npos) << refusal;
    }
}

// bit_fields.ll: v_bfe_u32 and v_bfe_i32 with offsets and widths from
// memory, past bit 31 and past 31 themselves, and with the constant
// operands 20, 16 (which the compiler knows to be a shift) and 35, 4.
u32 Extract(u32 source, u32 offset, u32 width, bool is_signed) {
    // LLVM's definition of the AMDGPU extracts, its constant folding's.
    offset &= 31;
    width &= 31;
    if (width == 0) {
        return 0;
    }
    if (offset + width < 32) {
        const u32 field = source << (32 - offset - width);
        return is_signed ? static_cast<u32>(static_cast<s32>(field) >> (32 - width)) : field >> (32 - width);
    }
    return is_signed ? static_cast<u32>(static_cast<s32>(source) >> offset) : source >> offset;
}

TEST(GcnKernels, BitFieldExtractsFollowGcnRules) {
    std::vector<u32> data(512, Untouched);
    for (u32 t = 0; t < 64; ++t) {
        data[3 * t] = Mixed(t) | (t % 2 ? 0x80000000u : 0);
        data[3 * t + 1] = t % 4 == 3 ? 32 + t : (t * 7) % 32;
        data[3 * t + 2] = t % 8 == 5 ? 40 + t : (t * 11) % 33;
    }
    std::vector<u32> expected = data;
    for (u32 t = 0; t < 64; ++t) {
        const u32 source = data[3 * t];
        expected[256 + 4 * t] = Extract(source, data[3 * t + 1], data[3 * t + 2], false);
        expected[257 + 4 * t] = Extract(source, data[3 * t + 1], data[3 * t + 2], true);
        expected[258 + 4 * t] = Extract(source, 20, 16, true);
        expected[259 + 4 * t] = Extract(source, 35, 4, true);
    }
    Kernel kernel{GcnKernels::kBitFields, 64, 512};
    ExpectWords(kernel.Run(1, data), expected);
}

// The half of a float rounded toward zero, as the host's F16C conversion
// with its rounding set to truncate gives it.
__attribute__((target("f16c"))) u32 HalfTowardZeroReference(f32 x) {
    return _cvtss_sh(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
}

// Floats around the halves' rounding, range and denormals, the float's
// own denormals, and the specials.
constexpr std::array<u32, 24> kFloats{
    0x00200000u, 0x00000001u, 0x807FFFFFu, 0x00000000u, 0x80000000u, 0x7F800000u, 0xFF800000u, 0x7FC00000u,
    0x477FF000u, 0x477FE000u, 0xC77FFFFFu, 0x501502F9u, 0x3F801000u, 0x3F803000u, 0xBF803000u, 0x38000000u,
    0x33800000u, 0x33C00000u, 0x33000000u, 0xB3BFFFFFu, 0x387FC000u, 0x3EAAAAABu, 0x42F6E979u, 0x7FA00000u,
};

constexpr std::array<u64, 12> kDoubles{
    0x0000000000000001ull, 0x000FFFFFFFFFFFFFull, 0x8000800000000000ull, 0x0000000000000000ull,
    0x8000000000000000ull, 0x7FF0000000000000ull, 0xFFF0000000000000ull, 0x7FF8000000000000ull,
    0x3FF0000000000001ull, 0xC08F400000000000ull, 0x0010000000000000ull, 0x7FEFFFFFFFFFFFFFull,
};

// conversions.ll: v_cvt_pkrtz_f16_f32 of float pairs, and v_frexp_mant and
// v_frexp_exp of floats and doubles, denormals among them.
TEST(GcnKernels, ConversionsRoundAndScaleAsTheHardware) {
    if (!__builtin_cpu_supports("f16c")) {
        GTEST_SKIP() << "the reference conversion needs F16C";
    }
    std::vector<u32> data(768, Untouched);
    for (u32 t = 0; t < 64; ++t) {
        data[2 * t] = t < kFloats.size() ? kFloats[t] : Mixed(t);
        data[2 * t + 1] = kFloats[(t * 5 + 3) % kFloats.size()] ^ (t >= kFloats.size() ? 0x80000000u : 0);
        const u64 d = t < kDoubles.size() ? kDoubles[t] : (u64{Mixed(t)} << 32 | Mixed(t + 99));
        data[128 + 2 * t] = static_cast<u32>(d);
        data[129 + 2 * t] = static_cast<u32>(d >> 32);
    }
    std::vector<u32> expected = data;
    for (u32 t = 0; t < 64; ++t) {
        const f32 a = std::bit_cast<f32>(data[2 * t]);
        const f32 b = std::bit_cast<f32>(data[2 * t + 1]);
        expected[256 + 4 * t] = HalfTowardZeroReference(a) | HalfTowardZeroReference(b) << 16;
        // Infinities and NaNs give themselves and exponent 0.
        int exponent = 0;
        const f32 mantissa = std::isfinite(a) ? std::frexp(a, &exponent) : a;
        expected[257 + 4 * t] = std::bit_cast<u32>(mantissa);
        expected[258 + 4 * t] = static_cast<u32>(exponent);
        const f64 d = std::bit_cast<f64>(u64{data[128 + 2 * t]} | u64{data[129 + 2 * t]} << 32);
        int d_exponent = 0;
        const f64 d_mantissa = std::isfinite(d) ? std::frexp(d, &d_exponent) : d;
        expected[259 + 4 * t] = static_cast<u32>(d_exponent);
        const u64 m = std::bit_cast<u64>(d_mantissa);
        expected[512 + 2 * t] = static_cast<u32>(m);
        expected[513 + 2 * t] = static_cast<u32>(m >> 32);
    }
    Kernel kernel{GcnKernels::kConversions, 64, 768};
    ExpectWords(kernel.Run(1, data), expected);
}

// fma_f64.ll: v_fma_f64, rounded once, against the host's fused fma: cases
// that an unfused product loses, ties, denormal and overflowing results,
// cancellations to the product's rounding error, and wide random operands.
// (No case has a NaN result, whose payload the host's and the GPU's rules
// choose differently.)
TEST(GcnKernels, DoubleFmaRoundsOnce) {
    constexpr u32 kCases = 256;
    const f64 e = 0x1p-30;
    std::vector<std::array<f64, 3>> cases{
        {1 + e, 1 + e, -(1 + 2 * e)},
        {1 + 0x1p-52, 1 + 0x1p-52, -1.0},
        {1 + 0x1p-52, 1 - 0x1p-53, -1.0},
        {0x1p-1000, 0x1p-70, 0x1p-1073},
        {0x1.8p-1000, 0x1.8p-74, -0x1p-1074},
        {0x1p-1030, 0x1p-40, 0.0},
        {1e308, 10.0, 1e300},
        {-1e308, 1e10, 1e308},
        {0x1.fffffffffffffp1023, 1.0, 0x1p970},
        {0x1.fffffffffffffp1023, 1.0, 0x1p969},
        {3.0, 1.0 / 3.0, -1.0},
        {0.1, 10.0, -1.0},
        {1.0, -0.0, 0.0},
        {-0.0, 5.0, -0.0},
        {0x1p-1074, 0.5, 0.0},
        {0x1p-1074, 0.75, -0.0},
        {0x1.0000000000001p0, 0x1.0000000000001p0, -0x1.0000000000002p0},
        {7.0, 0x1p-1074, 0x1p-1074},
    };
    // Residuals: the error of the rounded product.
    for (u32 i = 0; i < 12; ++i) {
        const f64 a = std::bit_cast<f64>(u64{Mixed(2 * i)} << 32 | Mixed(2 * i + 1)) * 0x1p-900;
        const f64 b = 1.0 + std::bit_cast<f64>(0x3CB0000000000000ull | Mixed(i + 50));
        cases.push_back({std::isfinite(a) ? a : 1.5, b, -(std::isfinite(a) ? a : 1.5) * b});
    }
    // Random products and addends around the denormals.
    for (u32 i = 0; i < 64; ++i) {
        const auto near = [&](u32 seed, u64 exponent) {
            return std::bit_cast<f64>(((u64{Mixed(seed)} << 32 | Mixed(seed + 7)) & 0x800FFFFFFFFFFFFFull) |
                                      exponent << 52);
        };
        cases.push_back({near(5000 + i, 480 + Mixed(i) % 40), near(6000 + i, 480 + Mixed(i + 1) % 40),
                         i % 4 == 0 ? 0.0 : near(7000 + i, Mixed(i + 2) % 3)});
    }
    // Random operands over the whole exponent range.
    for (u32 i = 0; cases.size() < kCases; ++i) {
        std::array<f64, 3> c;
        for (u32 k = 0; k < 3; ++k) {
            const u64 bits = u64{Mixed(3 * i + k)} << 32 | Mixed(3 * i + k + 1000);
            // Exponents kept so that products reach both ends.
            const u64 exponent = ((bits >> 52) & 0x7FF) % 1200 + (k == 2 ? 400 : 200);
            c[k] = std::bit_cast<f64>((bits & 0x800FFFFFFFFFFFFFull) | std::min<u64>(exponent, 0x7FE) << 52);
        }
        cases.push_back(c);
    }
    std::vector<u32> data(8 * kCases, Untouched);
    for (u32 i = 0; i < kCases; ++i) {
        for (u32 k = 0; k < 3; ++k) {
            const u64 bits = std::bit_cast<u64>(cases[i][k]);
            data[6 * i + 2 * k] = static_cast<u32>(bits);
            data[6 * i + 2 * k + 1] = static_cast<u32>(bits >> 32);
        }
    }
    Kernel kernel{GcnKernels::kFmaF64, 64, 8 * kCases};
    const std::vector<u32> got = kernel.Run(kCases / 64, data);
    ASSERT_EQ(got.size(), data.size());
    for (u32 t = 0; t < kCases; ++t) {
        const auto [a, b, c] = cases[t];
        const f64 expected = std::fma(a, b, c);
        const u64 bits = u64{got[6 * kCases + 2 * t]} | u64{got[6 * kCases + 1 + 2 * t]} << 32;
        EXPECT_EQ(bits, std::bit_cast<u64>(expected))
            << t << ": fma(" << std::hexfloat << a << ", " << b << ", " << c << ") = " << expected << ", got "
            << std::bit_cast<f64>(bits);
    }
}

// format_loads.ll: buffer_load_format_xyzw through V#s of one to four
// channels; the channels a format lacks read 0, 0, 0 and 1, the 1 an
// integer for integer formats.
TEST(GcnKernels, FormatLoadsFillMissingChannels) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    struct Case {
        DataFormat data;
        NumberFormat number;
        u32 stride;
        // The channels of element t, as the load returns their bits.
        std::function<std::array<u32, 4>(const std::vector<u32>& words, u32 t)> channels;
    };
    const auto f = [](f32 v) { return std::bit_cast<u32>(v); };
    const std::vector<Case> cases{
        {DataFormat::Format32_32, NumberFormat::Float, 8,
         [&](const auto& w, u32 t) { return std::array<u32, 4>{w[2 * t], w[2 * t + 1], 0, f(1.0f)}; }},
        {DataFormat::Format32, NumberFormat::Sint, 4,
         [&](const auto& w, u32 t) { return std::array<u32, 4>{w[t], 0, 0, 1}; }},
        {DataFormat::Format16_16, NumberFormat::Uint, 4,
         [&](const auto& w, u32 t) { return std::array<u32, 4>{w[t] & 0xFFFF, w[t] >> 16, 0, 1}; }},
        {DataFormat::Format32_32_32, NumberFormat::Float, 12,
         [&](const auto& w, u32 t) { return std::array<u32, 4>{w[3 * t], w[3 * t + 1], w[3 * t + 2], f(1.0f)}; }},
        {DataFormat::Format8_8, NumberFormat::Unorm, 2, [&](const auto& w, u32 t) {
             const u32 pair = (w[t / 2] >> (16 * (t % 2))) & 0xFFFF;
             return std::array<u32, 4>{f(static_cast<f32>(pair & 0xFF) / 255.0f),
                                       f(static_cast<f32>(pair >> 8) / 255.0f), 0, f(1.0f)};
         }},
        {DataFormat::Format32_32_32_32, NumberFormat::Float, 16,
         [&](const auto& w, u32 t) { return std::array<u32, 4>{w[4 * t], w[4 * t + 1], w[4 * t + 2], w[4 * t + 3]}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<u32>(c.data));
        std::vector<u32> words(256);
        for (u32 i = 0; i < words.size(); ++i) {
            words[i] = c.number == NumberFormat::Float ? f(static_cast<f32>(Mixed(i) % 20000) - 10000.5f) : Mixed(i);
        }
        Kernel kernel{GcnKernels::kFormatLoads, 64, 256};
        AmdGpu::Buffer in{};
        in.base_address = 0x40000;
        in.stride = c.stride;
        in.num_records = 64;
        in.data_format = static_cast<u32>(c.data);
        in.num_format = static_cast<u32>(c.number);
        in.dst_sel_x = 4;
        in.dst_sel_y = 5;
        in.dst_sel_z = 6;
        in.dst_sel_w = 7;
        Put<4>(kernel.cs.user_data, 0, in);
        const std::array<u32, 4> out{0x50000, 0, 4 * 256, 0x27FAC};
        std::copy(out.begin(), out.end(), kernel.cs.user_data.begin() + 4);
        kernel.cs.runtime_info.num_user_data = 8;
        const std::vector<std::vector<u32>> buffers = kernel.RunBuffers(1, {words, std::vector<u32>(256, Untouched)});
        ASSERT_EQ(buffers.size(), 2u);
        std::vector<u32> expected(256);
        for (u32 t = 0; t < 64; ++t) {
            const std::array<u32, 4> channels = c.channels(words, t);
            std::copy(channels.begin(), channels.end(), expected.begin() + 4 * t);
        }
        ExpectWords(buffers[1], expected);
    }
}

} // namespace
