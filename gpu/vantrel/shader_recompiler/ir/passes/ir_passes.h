// The IR passes the recompiler driver runs, in the order it runs them, and
// the options that switch the optional ones off to bisect a fault.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shader_recompiler/exception.h"
#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {

struct Profile;
struct RuntimeInfo;

// Which optional passes run and whether the program is validated after each
// pass. Turning a pass off keeps the program correct, only less optimised.
struct PassOptions {
    bool constant_propagation = true;
    bool dead_code_elimination = true;
    // Checks the program's links after every pass; debug builds do it always.
    bool validate = false;
    // The translation's deadline (CompileDeadline).
    std::chrono::milliseconds time_limit = CompileTimeLimit;
};

} // namespace Shader

namespace Shader::Optimization {

// Replaces register, goto-variable and virtual-register reads by the values
// that reach them, with phis at joins and undefined values where no write
// reaches; trivial phis are removed. Needs current predecessor lists, the
// post-order list and empty per-block definition tables.
void SsaRewritePass(IR::Program& program);

// Routes every use that its definition's block does not dominate through a
// fresh virtual register, for the next SSA rewrite to rebuild.
void SsaRepairPass(IR::Program& program);

// Folds constants and removes inverse pairs, visiting `blocks` from the last.
void ConstantPropagationPass(std::vector<IR::Block*>& blocks);

// Removes every instruction whose result cannot reach a side effect.
void DeadCodeEliminationPass(IR::Program& program);

// Replaces reads of a fixed lane of vectors built with lane writes by the
// values written to that lane.
void ReadLaneEliminationPass(IR::Program& program);

// Rewrites every InverseBallot of a lane mask built from ballots, 64-bit
// bitwise operations, selects and phis as the same computation on per-lane
// booleans.
void InverseBallotEliminationPass(IR::Program& program);

// Shared folds: a composite built from the extracts of one composite in
// order is that composite; a later copy of an earlier bit-cast, unpack or
// ballot of the same arguments in the block is that earlier one.
void FoldCompositeConstruct(IR::Inst& inst, IR::Opcode extract);
void MergeDuplicateConversions(IR::Block& block);

// Pops phis from `stack` and removes those that merge a single value other
// than themselves, pushing their phi users; a phi of only itself takes the
// value `when_empty` gives.
void RemoveTrivialPhis(std::vector<IR::Inst*>& stack, const std::function<IR::Value(IR::Inst& phi)>& when_empty);

// Sinks a unary operation shared by every value entering a group of phis
// behind the phis, and merges groups of phis that compute the same values.
void PhiSimplificationPass(IR::Program& program);

// Whether a condition depends on the invocation's local id (or, when
// `lane_id_diverges`, its lane id) through its instructions' arguments.
[[nodiscard]] bool IsDivergentCondition(const IR::Value& cond, bool lane_id_diverges);

// Shared-memory access widths: the type one shared load, store or atomic
// moves (Void for other opcodes), whether an opcode is a shared atomic, U64
// when a 64-bit shared atomic exists, and the union of all access types.
[[nodiscard]] IR::Type SharedAccessType(IR::Opcode op);
[[nodiscard]] bool IsSharedAtomic(IR::Opcode op);
[[nodiscard]] IR::Type CalculateSpecialSharedAtomicTypes(IR::Program& program);
[[nodiscard]] IR::Type CalculateSharedMemoryTypes(IR::Program& program);

// Compute shaders on hosts without aliased workgroup-memory views: 16-bit
// and, without 64-bit atomics, 64-bit shared accesses become dword accesses.
void SharedMemorySimplifyPass(IR::Program& program, const Profile& profile);

// Compute shaders whose shared memory is too large, or mixes widths the host
// cannot alias: the memory becomes a storage buffer, one slice per workgroup.
void SharedMemoryToStoragePass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

// Workgroups of one guest wave on hosts that ask for it: barriers between
// shared reads and writes of uniform blocks and after divergent regions.
void SharedMemoryBarrierPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

// Wave-wide operations (ballots, lane reads, writes and shuffles, EXEC
// branches) for a 64-lane wave on any host subgroup size: compute shaders
// rebuild them in a workgroup-memory exchange area where their subgroups
// are not 64 lanes, other stages take the subgroup as the wave. What cannot
// be rebuilt is refused, naming the guest instruction.
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info, const Profile& profile);

// The most workgroup memory (bytes) that pass may add to the program: what
// the guest's own shared memory must leave free.
[[nodiscard]] u32 WaveExchangeReserve(const IR::Program& program, const RuntimeInfo& runtime_info,
                                      const Profile& profile);

// Gives every dword read through guest pointers from the user data a
// flat-buffer slot, generates the walker that fills them and fills the
// buffer once.
void FlattenExtendedUserdataPass(IR::Program& program);

// Rewrites the class test, the lane-masked bit count and the fields of the
// packed ancillary register into ordinary IR.
void LowerHardwareIntrinsics(IR::Program& program);

// Replaces every phi by a read of the register it mirrors, or of a fresh
// virtual register written at the end of each predecessor.
void LowerPhisToRegsPass(IR::Program& program);

} // namespace Shader::Optimization

namespace Shader::IR {

// The first broken link of the program (an instruction outside its parent,
// an argument that is Void, a use count that does not match its readers), or
// an empty text when there is none.
[[nodiscard]] std::string FindProgramFault(const Program& program);

// Fails the compile with the fault's text after `pass_name` when the program
// is broken.
void ValidateProgram(const Program& program, std::string_view pass_name);

} // namespace Shader::IR
