// The pools one compile job allocates its IR from. Released at the start of
// every translation (blocks first: they unlink the instructions the second
// pool then destroys), and kept between compilations so that a steady
// workload allocates no chunk memory.
#pragma once

#include "common/object_pool.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/microinstruction.h"

namespace Shader {

struct Pools {
    static constexpr std::size_t InstChunkSize = 8192;
    static constexpr std::size_t BlockChunkSize = 32;

    Pools() : inst_pool{InstChunkSize}, block_pool{BlockChunkSize} {}

    void ReleaseContents() {
        block_pool.ReleaseContents();
        inst_pool.ReleaseContents();
    }

    // Declared first so that it is destroyed last, after the blocks that
    // link its instructions.
    Common::ObjectPool<IR::Inst> inst_pool;
    Common::ObjectPool<IR::Block> block_pool;
};

} // namespace Shader
