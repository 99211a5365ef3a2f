// Runs IR instructions for one 64-lane wave, so that tests can assert what a
// shader computes rather than which instructions it emits. Every value is
// held per lane; lane operations (ballots, lane reads and writes, shuffles)
// see the whole wave at once. The wave's state is the GCN register file, the
// EXEC, VCC and SCC masks, M0, user data, interpolated attributes, LDS and
// constant memory.
//
// The evaluator runs straight-line instruction lists, or a whole program by
// its structured control flow: the lanes that run are those of EXEC when the
// run starts, narrowed by the conditions of ifs, breaks and loop repeats and
// by returns. A loop's header (the block right before its Loop node) runs
// again on every repeat. Phis take, per lane, the operand of the block the
// lane ran last, all phis of a block at once; goto variables and virtual
// registers are per-lane storage, and undefined values read as zero. A lane that skips an instruction keeps its earlier result. An opcode without semantics here, a read
// of a result not yet computed or an access outside LDS or constant memory
// throws EvaluationError.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/ir/program.h"

namespace ShaderTest {

inline constexpr u32 WaveSize = 64;

class EvaluationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WaveState {
    std::array<u32, Shader::IR::NumScalarRegs> sgpr{};
    std::array<std::array<u32, WaveSize>, Shader::IR::NumVectorRegs> vgpr{}; // [register][lane]
    std::array<u32, 16> user_data{};
    u64 exec = ~u64{0};
    u64 vcc = 0;
    u64 scc = 0; // one bit per lane: the IR reads SCC as a lane condition
    u32 m0 = 0;
    // Lanes a discard killed.
    u64 discarded = 0;
    // Per (attribute, component), one value per lane; the value of vertex v
    // of a per-vertex input is held under component + 4 v.
    std::map<std::pair<u64, u32>, std::array<f32, WaveSize>> attributes;
    std::vector<u8> lds;
    // The wave-wide lowering's exchange area (shared-memory instructions
    // whose flags say so), apart from LDS.
    std::vector<u8> wave_exchange;
    // Storage buffers by binding index (buffer operations after patching).
    std::map<u32, std::vector<u8>> buffers;
    // Sampled images: the texel a typed sample of image binding `handle`
    // (low 16 bits of the patched handle) reads at `coords`.
    std::function<std::array<f32, 4>(u32 handle, const std::array<f32, 4>& coords)> sample;
    // Buffer addresses count elements of the access width, as resource
    // patching makes them, rather than bytes.
    bool element_addresses = false;
    // The host's subgroup width (a power of two up to 64): ballots, lane
    // reads and the lower-lane mask see only the lane's own subgroup of
    // that many lanes, as on a host that splits the wave.
    u32 subgroup_size = WaveSize;
    // GDS dwords (the append and consume counters).
    std::array<u32, 64> gds{};
    // Constant memory regions by guest base address.
    std::map<u64, std::vector<u32>> constants;
};

// One IR value per lane: up to four 32-bit components (a U64 in two).
struct LaneValue {
    std::array<u32, 4> c{};
};
using WaveValue = std::array<LaneValue, WaveSize>;

class WaveEvaluator {
public:
    explicit WaveEvaluator(WaveState& state) : state_{state} {}

    void Run(std::span<Shader::IR::Inst* const> insts);
    // Walks the program's syntax list; more than max_nodes visited nodes (a
    // loop that never ends) throws.
    void Run(const Shader::IR::Program& program, std::size_t max_nodes = 1u << 20);

    // A result computed by Run, per lane.
    const WaveValue& Result(const Shader::IR::Inst* inst) const;
    u32 U32(const Shader::IR::Inst* inst, u32 lane) const { return Result(inst)[lane].c[0]; }
    f32 F32(const Shader::IR::Inst* inst, u32 lane) const;
    bool U1(const Shader::IR::Inst* inst, u32 lane) const { return Result(inst)[lane].c[0] != 0; }
    u64 U64(const Shader::IR::Inst* inst, u32 lane) const;

private:
    void Execute(const Shader::IR::Inst& inst, u64 live);
    WaveValue Arg(const Shader::IR::Inst& inst, std::size_t index) const;
    // The live lanes for which a U1 value is true.
    u64 LanesWhere(const Shader::IR::Value& cond, u64 live) const;
    u8* Lds(u32 address, u32 size);
    u8* WaveExchange(u32 address, u32 size);
    // Shared and buffer memory operations; false for other opcodes.
    bool ExecuteMemory(const Shader::IR::Inst& inst, std::span<const WaveValue> args, u64 live, WaveValue& out);
    u32 ReadConst(u64 address);

    void RunBlock(const Shader::IR::Block& block, u64 live);
    WaveValue PhiValue(const Shader::IR::Inst& phi, u64 live) const;

    WaveState& state_;
    std::unordered_map<const Shader::IR::Inst*, WaveValue> results_;
    // The block each lane ran last, for phis.
    std::array<const Shader::IR::Block*, WaveSize> from_{};
    std::map<u64, WaveValue> virtual_regs_; // index | type << 32
    std::map<u32, WaveValue> goto_vars_;
};

} // namespace ShaderTest
