// Stub code. The emulation stub saves the general registers and the flags on
// the interrupted thread's stack, below its red zone, and calls isa_emulate;
// the stack pointer moves only with lea, so the flags are untouched before
// they are saved and after they are restored. The reciprocal stub computes
// 1/x or 1/sqrt(x) exactly with divps and sqrtps through one saved scratch
// vector register.
#include "stubs.h"

#include <cstring>

#include "emulate.h"

namespace {

constexpr int kRsp = 4;
constexpr int kEmulationFrame = 256; // past the red zone of the interrupted code
constexpr int kReciprocalFrame = 160;
constexpr int kOnesAlign = 32;

struct emitter {
    u8 buffer[2 * kIsaStubBytes];
    std::size_t size = 0;
    bool overflow = false;

    void byte(u8 b) {
        if (size < sizeof buffer) {
            buffer[size++] = b;
        } else {
            overflow = true;
        }
    }
    void bytes(std::initializer_list<u8> list) {
        for (u8 b : list) {
            byte(b);
        }
    }
    void u32le(u32 v) {
        for (int i = 0; i < 4; ++i) {
            byte(static_cast<u8>(v >> (8 * i)));
        }
    }
    void u64le(u64 v) {
        for (int i = 0; i < 8; ++i) {
            byte(static_cast<u8>(v >> (8 * i)));
        }
    }
    // lea rsp, [rsp + disp32]
    void move_stack(int delta) {
        bytes({0x48, 0x8D, 0xA4, 0x24});
        u32le(static_cast<u32>(delta));
    }
    // mov [rsp + disp8], reg  /  mov reg, [rsp + disp8]
    void stack_slot(bool store, int reg, int disp8) {
        bytes({static_cast<u8>(0x48 | (reg >= 8 ? 4 : 0)), static_cast<u8>(store ? 0x89 : 0x8B),
               static_cast<u8>(0x44 | ((reg & 7) << 3)), 0x24, static_cast<u8>(disp8)});
    }
    // movabs reg (rax, rdi), imm64
    void move_immediate(int reg, u64 value) {
        bytes({0x48, static_cast<u8>(0xB8 + reg)});
        u64le(value);
    }
    // Three-byte VEX form, map 0F: opcode reg, rm with vvvv.
    void vex(int reg, int vvvv, int rm_high, bool wide, u8 pp, u8 opcode) {
        byte(0xC4);
        byte(static_cast<u8>((reg >= 8 ? 0 : 0x80) | 0x40 | (rm_high ? 0 : 0x20) | 0x01));
        byte(static_cast<u8>(((~vvvv & 15) << 3) | (wide ? 4 : 0) | pp));
        byte(opcode);
    }
    void vex_register(int reg, int vvvv, int rm, bool wide, u8 pp, u8 opcode) {
        vex(reg, vvvv, rm >= 8, wide, pp, opcode);
        byte(static_cast<u8>(0xC0 | ((reg & 7) << 3) | (rm & 7)));
    }
    // vmovdqu [rsp] / from [rsp], 256-bit
    void vector_stack(bool store, int reg) {
        vex(reg, 0, false, true, 2, store ? 0x7F : 0x6F);
        bytes({static_cast<u8>(0x04 | ((reg & 7) << 3)), 0x24});
    }
    // vmovdqu [rsp + disp8] / from [rsp + disp8]; a 128-bit load clears the
    // register's upper half, as a VEX.128 instruction does.
    void vector_stack_at(bool store, int reg, int disp8, bool wide) {
        vex(reg, 0, false, wide, 2, store ? 0x7F : 0x6F);
        bytes({static_cast<u8>(0x44 | ((reg & 7) << 3)), 0x24, static_cast<u8>(disp8)});
    }
    // vstmxcsr / vldmxcsr [rsp + disp8]
    void mxcsr_stack(bool store, int disp8) {
        bytes({0xC5, 0xF8, 0xAE, static_cast<u8>(store ? 0x5C : 0x54), 0x24, static_cast<u8>(disp8)});
    }
    // vmovups reg, [rip + to ones]; returns where the disp32 field is
    std::size_t load_rip(int reg, bool wide) {
        vex(reg, 0, false, wide, 0, 0x10);
        byte(static_cast<u8>(0x05 | ((reg & 7) << 3)));
        const std::size_t field = size;
        u32le(0);
        return field;
    }
};

bool fits_rel32(s64 v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Carried bytes (mode 1) with their rel32 field moved, then the jump back.
bool emit_tail(emitter& e, const isa_site& s, u64 site_address, u64 slot) {
    u64 back = site_address + s.length;
    if (s.mode == isa_mode_relocate) {
        const std::size_t start = e.size;
        for (int i = 0; i < s.carried_length; ++i) {
            e.byte(s.carried[i]);
        }
        back = site_address + 4 + s.carried_length;
        if (s.rel_pos != 0 && !e.overflow) {
            s32 old_field;
            std::memcpy(&old_field, &s.carried[s.rel_pos], 4);
            const u64 target = back + static_cast<u64>(static_cast<s64>(old_field));
            const s64 moved = static_cast<s64>(target - (slot + e.size));
            if (!fits_rel32(moved)) {
                return false;
            }
            const s32 field = static_cast<s32>(moved);
            std::memcpy(&e.buffer[start + s.rel_pos], &field, 4);
        }
    }
    e.byte(0xE9);
    const s64 jump = static_cast<s64>(back - (slot + e.size + 4));
    if (!fits_rel32(jump)) {
        return false;
    }
    e.u32le(static_cast<u32>(static_cast<s32>(jump)));
    return true;
}

stub_status finish(const emitter& e, stub_code* out) {
    if (e.overflow || e.size > kIsaStubBytes) {
        return stub_status::too_long;
    }
    std::memcpy(out->bytes, e.buffer, e.size);
    out->length = e.size;
    return stub_status::ok;
}

// The F16C conversions work on vector registers, which isa_emulate leaves
// alone: their stub also hands over the source register and MXCSR, and loads
// the destination back. The callee keeps rbx, rbp and r12 to r15 and writes
// no general register, so only the others are reloaded; the interrupted
// stack pointer is stored only when an address uses it.
stub_status build_f16c_stub(const isa_site& s, u64 site_address, u64 slot, u64* counter, stub_code* out) {
    constexpr int kCallerSaved[] = {0, 1, 2, 6, 7, 8, 9, 10, 11};
    constexpr int kVectorArea = 128;
    emitter e;
    e.move_stack(-kEmulationFrame);
    for (int reg = 0; reg < 16; ++reg) {
        if (reg != kRsp) {
            e.stack_slot(true, reg, 8 * reg);
        }
    }
    if (s.base == kRsp || s.index == kRsp) {
        e.bytes({0x48, 0x8D, 0x84, 0x24}); // lea rax, [rsp + 256]
        e.u32le(kEmulationFrame);
        e.stack_slot(true, 0, 8 * kRsp);
    }
    e.byte(0x9C); // pushfq
    e.byte(0xFC); // cld
    e.move_immediate(0, reinterpret_cast<u64>(counter));
    e.bytes({0x48, 0xFF, 0x00});                   // inc qword [rax]
    e.bytes({0x48, 0x89, 0xE5});                   // mov rbp, rsp
    e.bytes({0x48, 0x83, 0xE4, 0xE0});             // and rsp, -32
    e.bytes({0x48, 0x8D, 0x64, 0x24, static_cast<u8>(-kVectorArea)}); // lea rsp, [rsp - 128]
    const bool source_register = s.kind == isa_vcvtps2ph || s.src1 != kIsaNoRegister;
    if (source_register) {
        e.vector_stack_at(true, s.src1 & 15, 0, true);
    }
    e.mxcsr_stack(true, kIsaVectorMxcsr);
    e.move_immediate(7, reinterpret_cast<u64>(&s));
    e.bytes({0x48, 0x89, 0xEE}); // mov rsi, rbp
    e.bytes({0x48, 0x89, 0xE2}); // mov rdx, rsp
    e.move_immediate(0, reinterpret_cast<u64>(&isa_emulate_f16c));
    e.bytes({0xFF, 0xD0}); // call rax
    e.mxcsr_stack(false, kIsaVectorMxcsr);
    if (s.dest != kIsaNoRegister) {
        e.vector_stack_at(false, s.dest & 15, kIsaVectorDst, s.kind == isa_vcvtph2ps && s.width == 32);
    }
    e.bytes({0x48, 0x89, 0xEC}); // mov rsp, rbp
    e.byte(0x9D);                // popfq
    for (const int reg : kCallerSaved) {
        e.stack_slot(false, reg, 8 * reg);
    }
    e.stack_slot(false, 5, 8 * 5); // rbp, the array's address
    e.move_stack(kEmulationFrame);
    if (!emit_tail(e, s, site_address, slot)) {
        return stub_status::out_of_range;
    }
    return finish(e, out);
}

} // namespace

stub_status isa_build_emulation_stub(const isa_site& s, u64 site_address, u64 slot, u64* counter, stub_code* out) {
    if (s.kind == isa_vcvtph2ps || s.kind == isa_vcvtps2ph) {
        return build_f16c_stub(s, site_address, slot, counter, out);
    }
    emitter e;
    e.move_stack(-kEmulationFrame);
    for (int reg = 0; reg < 16; ++reg) {
        if (reg != kRsp) {
            e.stack_slot(true, reg, 8 * reg);
        }
    }
    e.bytes({0x48, 0x8D, 0x84, 0x24}); // lea rax, [rsp + 256]: the interrupted stack pointer
    e.u32le(kEmulationFrame);
    e.stack_slot(true, 0, 8 * kRsp);
    e.byte(0x9C); // pushfq: the flags complete the register array
    e.byte(0xFC); // cld: the called code assumes a clear direction flag
    e.move_immediate(0, reinterpret_cast<u64>(counter));
    e.bytes({0x48, 0xFF, 0x00});       // inc qword [rax]
    e.bytes({0x48, 0x89, 0xE5});       // mov rbp, rsp
    e.bytes({0x48, 0x83, 0xE4, 0xF0}); // and rsp, -16
    e.move_immediate(7, reinterpret_cast<u64>(&s));
    e.bytes({0x48, 0x89, 0xEE}); // mov rsi, rbp
    e.move_immediate(0, reinterpret_cast<u64>(&isa_emulate));
    e.bytes({0xFF, 0xD0});       // call rax
    e.bytes({0x48, 0x89, 0xEC}); // mov rsp, rbp
    e.byte(0x9D);                // popfq
    for (int reg = 0; reg < 16; ++reg) {
        if (reg != kRsp) {
            e.stack_slot(false, reg, 8 * reg);
        }
    }
    e.move_stack(kEmulationFrame);
    if (!emit_tail(e, s, site_address, slot)) {
        return stub_status::out_of_range;
    }
    return finish(e, out);
}

stub_status isa_build_reciprocal_stub(const isa_site& s, u64 site_address, u64 slot, stub_code* out) {
    const int dst = s.dest & 15;
    const int src = s.src1 & 15;
    int scratch = 15;
    if (dst == 15 || src == 15) {
        scratch = 14;
        while (scratch == dst || scratch == src) {
            --scratch;
        }
    }
    const bool wide = s.width == 32;
    emitter e;
    e.move_stack(-kReciprocalFrame);
    e.vector_stack(true, scratch);
    std::size_t ones_field;
    std::size_t ones_end;
    if (s.kind == isa_vrcpps) {
        ones_field = e.load_rip(scratch, wide);
        ones_end = e.size;
        e.vex_register(dst, scratch, src, wide, 0, 0x5E); // vdivps dst, scratch, src
    } else {
        e.vex_register(scratch, 0, src, wide, 0, 0x51); // vsqrtps scratch, src
        ones_field = e.load_rip(dst, wide);
        ones_end = e.size;
        e.vex_register(dst, dst, scratch, wide, 0, 0x5E); // vdivps dst, dst, scratch
    }
    e.vector_stack(false, scratch);
    e.move_stack(kReciprocalFrame);
    if (!emit_tail(e, s, site_address, slot)) {
        return stub_status::out_of_range;
    }
    while (e.size % kOnesAlign != 0) {
        e.byte(0xCC);
    }
    const u32 field = static_cast<u32>(e.size - ones_end);
    std::memcpy(&e.buffer[ones_field], &field, 4);
    for (int i = 0; i < 8; ++i) {
        e.u32le(0x3F800000); // 1.0f
    }
    return finish(e, out);
}
