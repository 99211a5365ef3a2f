// Repair of a walker load from guest memory without access (a table the game
// freed or never mapped): the faulting thread reads 0 and steps over the
// load, and the load becomes a register clear for every later run when it
// can be replaced in one atomic store. Runs inside the fault signal and takes
// no lock.
#include <algorithm>
#include <array>
#include <cstring>

#include <Zydis/Zydis.h>

#include "common/decoder.h"
#include "common/logging/log.h"
#include "common/signal_context.h"
#include "common/singleton.h"
#include "core/signals.h"
#include "shader_recompiler/ir/passes/srt/srt_walker.h"
#include "shader_recompiler/walker_buffer.h"

namespace Shader::Optimization {

namespace {

Common::DecoderImpl& Decoder() {
    static Common::DecoderImpl decoder;
    return decoder;
}

// Registered when the library is loaded, before any thread can fault, so the
// dispatch's handler set never changes while a fault walks it; walkers
// reloaded from the pipeline cache are covered as well.
struct Registration {
    Registration() {
        Decoder();
        Common::Singleton<Core::SignalDispatch>::Instance()->RegisterAccessViolationHandler(SrtWalkerSignalHandler,
                                                                                            1);
    }
} const registration;

struct Clear {
    Common::Gpr reg;
    std::array<u8, 3> bytes;
};

// The two destinations of the walker's guest loads and their clearing xor.
bool ClearFor(ZydisRegister reg, Clear& clear) {
    switch (reg) {
    case ZYDIS_REGISTER_R10D:
        clear = {Common::Gpr::R10, {0x45, 0x31, 0xD2}}; // xor r10d, r10d
        return true;
    case ZYDIS_REGISTER_RDI:
        clear = {Common::Gpr::Rdi, {0x48, 0x31, 0xFF}}; // xor rdi, rdi
        return true;
    default:
        return false;
    }
}

// Whether the code is already one of the clears: another thread patched the
// load after this one faulted on it.
bool AlreadyCleared(const u8* code, u64 available) {
    if (available < 3) {
        return false;
    }
    for (const ZydisRegister reg : {ZYDIS_REGISTER_R10D, ZYDIS_REGISTER_RDI}) {
        Clear clear;
        if (ClearFor(reg, clear) && std::memcmp(code, clear.bytes.data(), clear.bytes.size()) == 0) {
            return true;
        }
    }
    return false;
}

// The code at `rip` copied once, by aligned qwords: another thread may patch
// it at any moment, and a patch is one aligned qword store, so each qword
// read whole shows a load either before or after its patch, never half of
// each. The walker buffer is page aligned, so no read crosses into a page
// the buffer does not own.
struct CodeSnapshot {
    alignas(8) std::array<u8, ZYDIS_MAX_INSTRUCTION_LENGTH + 16> bytes;
    std::size_t at;
};

void SnapshotCode(const u8* rip, u64 length, CodeSnapshot& snapshot) {
    const auto start = reinterpret_cast<std::uintptr_t>(rip);
    const std::uintptr_t first = start & ~std::uintptr_t{7};
    const std::uintptr_t end = (start + length + 7) & ~std::uintptr_t{7};
    snapshot.at = start - first;
    for (std::uintptr_t qword = first, i = 0; qword < end; qword += 8, i += 8) {
        const u64 value = __atomic_load_n(reinterpret_cast<const u64*>(qword), __ATOMIC_ACQUIRE);
        std::memcpy(snapshot.bytes.data() + i, &value, 8);
    }
}

// Rewrites the load as the xor and nops when it lies inside one aligned
// qword; otherwise the code stays as it is and each run repairs its fault.
bool PatchLoad(const u8* rip, u32 length, const Clear& clear) {
    const auto start = reinterpret_cast<std::uintptr_t>(rip);
    const std::uintptr_t qword = start & ~std::uintptr_t{7};
    if (((start + length - 1) & ~std::uintptr_t{7}) != qword) {
        return false;
    }
    const u64 expected = __atomic_load_n(reinterpret_cast<const u64*>(qword), __ATOMIC_ACQUIRE);
    std::array<u8, 8> bytes;
    std::memcpy(bytes.data(), &expected, 8);
    const std::size_t at = start - qword;
    std::fill_n(bytes.begin() + at, length, u8{0x90});
    std::ranges::copy(clear.bytes, bytes.begin() + at);
    u64 replacement;
    std::memcpy(&replacement, bytes.data(), 8);
    return ReplaceWalkerQword(reinterpret_cast<const void*>(qword), expected, replacement);
}

} // namespace

bool SrtWalkerSignalHandler(void* context, void* fault_address) {
    if (context == nullptr) {
        return false;
    }
    u8* const rip = static_cast<u8*>(Common::GetRip(context));
    const u64 available = WalkerCodeBytesFrom(rip);
    if (available == 0 || WalkerFaultsFailCompile()) {
        return false;
    }
    ZydisDecodedInstruction inst;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    const u64 length = std::min<u64>(available, ZYDIS_MAX_INSTRUCTION_LENGTH);
    // The check for a clear and the decoding read one copy: reading the code
    // twice could see the load first and its patch second.
    CodeSnapshot snapshot;
    SnapshotCode(rip, length, snapshot);
    u8* const code = snapshot.bytes.data() + snapshot.at;
    // Running the clear now in place of the load cannot fault.
    if (AlreadyCleared(code, available)) {
        return true;
    }
    Clear clear;
    // Anything but a load into the walker's two destinations is left to the
    // runtime's recovery: guessing a repair could corrupt the flat buffer.
    if (!ZYAN_SUCCESS(Decoder().decodeInstruction(inst, operands, code, length)) ||
        inst.mnemonic != ZYDIS_MNEMONIC_MOV || operands[0].type != ZYDIS_OPERAND_TYPE_REGISTER ||
        operands[1].type != ZYDIS_OPERAND_TYPE_MEMORY || inst.length < clear.bytes.size() ||
        !ClearFor(operands[0].reg.value, clear)) {
        LOG_ERROR("Render.Recompiler", "SRT walker fault at {} is not a table load, fault address {}",
                  fmt::ptr(rip), fault_address);
        return false;
    }
    // This thread reads 0 and goes on, whatever the patch below does: other
    // threads may be running the same code.
    Common::SetGpr(context, clear.reg, 0);
    Common::SetRip(context, rip + inst.length);
    if (PatchLoad(rip, inst.length, clear)) {
        LOG_WARNING("Render.Recompiler", "Patched SRT walker at {}, fault address {}", fmt::ptr(rip),
                    fault_address);
    }
    return true;
}

} // namespace Shader::Optimization
