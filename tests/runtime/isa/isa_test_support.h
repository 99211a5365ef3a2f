// Code blobs for the instruction-rewrite tests: one instruction under test,
// wrapped in a probe that loads every general register, the flags and the
// ymm registers from a state block and stores them back afterwards, so that
// the native instruction, the emulator, the stubs and the trap can be
// compared on the same state.
#pragma once

#include <Zydis/Zydis.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "faults.h"

namespace isatest {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

constexpr std::size_t kPage = 4096;
constexpr u64 kFlagsFixed = 0x202; // reserved bit 1 and IF
constexpr int kRsp = 4;
constexpr int kRdi = 7;

// regs: index 0 the flags, 1 + n register n; ymm at byte 160.
struct alignas(32) State {
    u64 regs[17];
    u64 pad[3];
    u8 ymm[16][32];
};
static_assert(offsetof(State, ymm) == 160);

using Bytes = std::vector<u8>;

inline void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b.push_back(static_cast<u8>(v >> (8 * i)));
    }
}

// mov reg, [rdi + disp32] / mov [rdi + disp32], reg
inline void state_slot(Bytes& b, bool store, int reg, std::uint32_t disp) {
    b.push_back(static_cast<u8>(0x48 | (reg >= 8 ? 4 : 0)));
    b.push_back(store ? 0x89 : 0x8B);
    b.push_back(static_cast<u8>(0x80 | ((reg & 7) << 3) | 7));
    put32(b, disp);
}

// vmovdqu ymm, [rdi + disp32] / vmovdqu [rdi + disp32], ymm
inline void state_vector(Bytes& b, bool store, int reg, std::uint32_t disp) {
    b.insert(b.end(), {0xC4, static_cast<u8>((reg >= 8 ? 0 : 0x80) | 0x61), 0x7E, static_cast<u8>(store ? 0x7F : 0x6F),
                       static_cast<u8>(0x80 | ((reg & 7) << 3) | 7)});
    put32(b, disp);
}

struct Probe {
    Bytes code;
    std::size_t insn_offset = 0; // where the instruction under test starts
};

// probe(State* s): the instruction (then `after`) runs on the state's
// registers; rsp is the probe's own.
inline Probe probe_blob(const Bytes& insn, const Bytes& after = {}) {
    Probe p;
    Bytes& b = p.code;
    b = {0x53, 0x55, 0x41, 0x54, 0x41, 0x55, 0x41, 0x56, 0x41, 0x57, 0x57}; // callee-saved, then rdi
    for (int v = 0; v < 16; ++v) {
        state_vector(b, false, v, 160 + 32 * v);
    }
    b.insert(b.end(), {0xFF, 0x37, 0x9D}); // push qword [rdi]; popfq
    for (int r = 0; r < 16; ++r) {
        if (r != kRsp && r != kRdi) {
            state_slot(b, false, r, 8 * (1 + r));
        }
    }
    state_slot(b, false, kRdi, 8 * (1 + kRdi));
    p.insn_offset = b.size();
    b.insert(b.end(), insn.begin(), insn.end());
    b.insert(b.end(), after.begin(), after.end());
    b.insert(b.end(), {0x57, 0x48, 0x8B, 0x7C, 0x24, 0x08}); // push rdi; mov rdi, [rsp + 8]
    for (int r = 0; r < 16; ++r) {
        if (r != kRsp && r != kRdi) {
            state_slot(b, true, r, 8 * (1 + r));
        }
    }
    b.push_back(0x58); // pop rax: the instruction's rdi
    state_slot(b, true, 0, 8 * (1 + kRdi));
    b.insert(b.end(), {0x9C, 0x58}); // pushfq; pop rax
    state_slot(b, true, 0, 0);
    for (int v = 0; v < 16; ++v) {
        state_vector(b, true, v, 160 + 32 * v);
    }
    // cld: a direction flag set by the state must not reach the caller.
    b.insert(b.end(), {0x5F, 0x41, 0x5F, 0x41, 0x5E, 0x41, 0x5D, 0x41, 0x5C, 0x5D, 0x5B, 0xFC, 0xC3});
    return p;
}

// One operand of an instruction to encode.
struct Operand {
    enum Kind { reg, mem, rip } kind = reg;
    ZydisRegister r = ZYDIS_REGISTER_NONE; // reg
    ZydisRegister base = ZYDIS_REGISTER_NONE, index = ZYDIS_REGISTER_NONE;
    u8 scale = 0;
    std::int64_t disp = 0; // mem: displacement; rip: displacement from the instruction's end
    u8 size = 0;           // mem and rip: bytes
};

inline Bytes encode(ZydisMnemonic mnemonic, const std::vector<Operand>& operands) {
    ZydisEncoderRequest req;
    std::memset(&req, 0, sizeof req);
    req.mnemonic = mnemonic;
    req.machine_mode = ZYDIS_MACHINE_MODE_LONG_64;
    req.operand_count = static_cast<ZyanU8>(operands.size());
    for (std::size_t i = 0; i < operands.size(); ++i) {
        ZydisEncoderOperand& o = req.operands[i];
        const Operand& in = operands[i];
        if (in.kind == Operand::reg) {
            o.type = ZYDIS_OPERAND_TYPE_REGISTER;
            o.reg.value = in.r;
        } else {
            o.type = ZYDIS_OPERAND_TYPE_MEMORY;
            o.mem.base = in.kind == Operand::rip ? ZYDIS_REGISTER_RIP : in.base;
            o.mem.index = in.index;
            o.mem.scale = in.scale;
            o.mem.displacement = in.disp;
            o.mem.size = in.size;
        }
    }
    u8 buffer[ZYDIS_MAX_INSTRUCTION_LENGTH];
    ZyanUSize length = sizeof buffer;
    if (!ZYAN_SUCCESS(ZydisEncoderEncodeInstruction(&req, buffer, &length))) {
        throw std::runtime_error("cannot encode the test instruction");
    }
    return Bytes(buffer, buffer + length);
}

// An anonymous mapping released on destruction.
class Mapping {
public:
    explicit Mapping(std::size_t bytes) : bytes_(bytes) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            throw std::runtime_error("mmap failed");
        }
        base_ = static_cast<u8*>(p);
    }
    ~Mapping() { munmap(base_, bytes_); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    u8* base() const { return base_; }
    void protect(std::size_t offset, std::size_t bytes, int prot) const {
        if (mprotect(base_ + offset, bytes, prot) != 0) {
            throw std::runtime_error("mprotect failed");
        }
    }

private:
    u8* base_;
    std::size_t bytes_;
};

inline void call_probe(const u8* code, State* state) {
    reinterpret_cast<void (*)(State*)>(const_cast<u8*>(code))(state);
}

// The fault handlers that run trap sites, installed on first use.
inline void install_faults_once() {
    static const bool installed = [] {
        faults_install();
        return true;
    }();
    (void)installed;
}

} // namespace isatest
