// Kernels that LLVM's code generator wrote for the console's GPU (or that
// its assembler encoded), in kernels/, compiled by the whole recompiler for
// the device's own subgroup size, run there, and every word they write
// compared with a CPU reference of what the console's GPU computes.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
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

    // The buffer after `groups` workgroups ran over `data`.
    std::vector<u32> Run(u32 groups, const std::vector<u32>& data) {
        const std::vector<u32> module = Compile();
        const SpirvTest::ComputeRun run = SpirvTest::RunCompute(module, groups, {data});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(run.layer_messages.empty()) << run.err;
        return run.buffers.empty() ? std::vector<u32>{} : run.buffers[0];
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

} // namespace
