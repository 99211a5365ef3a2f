// The IR pools: chunk growth, the fold into one chunk on release, steady-state
// reuse without chunk allocations, and destruction of what they hold.
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/pools.h"

namespace {
// Pool chunks are the only aligned allocations these tests make; every one is
// counted.
std::atomic<u64> aligned_allocations{0};
} // namespace

void* operator new(std::size_t size, std::align_val_t align) {
    aligned_allocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t alignment = static_cast<std::size_t>(align);
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    if (void* p = std::aligned_alloc(alignment, rounded ? rounded : alignment)) {
        return p;
    }
    throw std::bad_alloc{};
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}

namespace {

using namespace Shader::IR;

std::vector<Block*> MakeBlocks(Shader::Pools& pools, std::size_t n) {
    std::vector<Block*> blocks;
    for (std::size_t i = 0; i < n; ++i) {
        blocks.push_back(pools.block_pool.Create(pools.inst_pool));
    }
    return blocks;
}

TEST(Pools, StartWithOneEmptyChunkEach) {
    Shader::Pools pools;
    EXPECT_EQ(pools.inst_pool.ChunkSizes(), std::vector<std::size_t>{8192});
    EXPECT_EQ(pools.block_pool.ChunkSizes(), std::vector<std::size_t>{32});
    EXPECT_EQ(pools.block_pool.Used(), 0u);
}

TEST(Pools, GrownPoolFoldsIntoOneChunkAndThenAllocatesNothing) {
    Shader::Pools pools;
    MakeBlocks(pools, 70);
    EXPECT_EQ(pools.block_pool.ChunkSizes(), (std::vector<std::size_t>{32, 32, 32}));
    EXPECT_EQ(pools.block_pool.Used(), 70u);

    pools.ReleaseContents();
    EXPECT_EQ(pools.block_pool.ChunkSizes(), std::vector<std::size_t>{96});
    EXPECT_EQ(pools.block_pool.Used(), 0u);

    // The same workload again, several times: the memory is the first
    // chunk's, and no chunk is allocated.
    const u64 before = aligned_allocations.load();
    const Block* start = nullptr;
    for (int round = 0; round < 3; ++round) {
        const auto again = MakeBlocks(pools, 70);
        if (start) {
            EXPECT_EQ(again.front(), start);
        }
        start = again.front();
        for (Block* b : again) {
            b->AppendNewInst(Opcode::UndefU32, {});
        }
        pools.ReleaseContents();
    }
    EXPECT_EQ(aligned_allocations.load(), before);
    EXPECT_EQ(pools.block_pool.ChunkSizes(), std::vector<std::size_t>{96});
    EXPECT_EQ(pools.inst_pool.ChunkSizes(), std::vector<std::size_t>{8192});
}

TEST(Pools, FoldedChunkServesFromItsStart) {
    Shader::Pools pools;
    MakeBlocks(pools, 40);
    pools.ReleaseContents();
    const auto blocks = MakeBlocks(pools, 64);
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(reinterpret_cast<const std::byte*>(blocks[i]),
                  reinterpret_cast<const std::byte*>(blocks[0]) + i * sizeof(Block));
    }
    EXPECT_EQ(pools.block_pool.ChunkSizes(), std::vector<std::size_t>{64});
}

TEST(Pools, UnfilledFirstChunkIsKept) {
    Shader::Pools pools;
    const auto blocks = MakeBlocks(pools, 5);
    pools.ReleaseContents();
    EXPECT_EQ(pools.block_pool.ChunkSizes(), std::vector<std::size_t>{32});
    EXPECT_EQ(pools.block_pool.Used(), 0u);
    EXPECT_EQ(MakeBlocks(pools, 1).front(), blocks.front());
}

TEST(Pools, ReleaseUnlinksBeforeItDestroysInstructions) {
    Shader::Pools pools;
    Block* const block = pools.block_pool.Create(pools.inst_pool);
    Block* const pred = pools.block_pool.Create(pools.inst_pool);
    const auto undef = block->AppendNewInst(Opcode::UndefU32, {});
    const auto phi = block->AppendNewInst(Opcode::Phi, {});
    // Enough operands that the phi keeps them on the heap.
    for (int i = 0; i < 8; ++i) {
        phi->AddPhiOperand(pred, Value{&*undef});
    }
    EXPECT_EQ(undef->UseCount(), 8u);
    // Blocks first, then instructions: a linked instruction must not be
    // destroyed (its hook checks), and the phi frees its operand storage.
    pools.ReleaseContents();
    EXPECT_EQ(pools.inst_pool.Used(), 0u);
    EXPECT_EQ(pools.block_pool.Used(), 0u);
}

} // namespace
