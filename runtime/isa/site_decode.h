// Decoding of rewrite sites with Zydis: what the table writer records for an
// instruction, and the load-time check that a record says the same as the
// instruction bytes it carries.
#pragma once

#include <Zydis/Zydis.h>

#include <cstddef>
#include <optional>

#include "rewrite.h"

struct isa_decoded {
    ZydisDecodedInstruction insn;
    ZydisDecodedOperand ops[ZYDIS_MAX_OPERAND_COUNT];
};

// One instruction in 64-bit mode; false when the bytes are none.
bool isa_decode(const u8* bytes, std::size_t size, isa_decoded* out);

// The site kind of an instruction, or none for one the rewrite does not know.
std::optional<u8> isa_decoded_kind(const isa_decoded& d);

// The record's width: operand bits (kinds 1 to 9) or vector bytes (10 to 13).
u8 isa_decoded_width(const isa_decoded& d, u8 kind);

// 0-15 for rax..r15 or xmm0..xmm15 / ymm0..ymm15 in any width; 255 otherwise.
u8 isa_register_number(ZydisRegister r);

// The record's operand fields of s->kind's instruction at image offset
// offset; false when an operand has a form the runtime cannot emulate
// (segment override, a register it does not number, 32-bit addressing).
bool isa_decoded_operands(const isa_decoded& d, u64 offset, isa_site* s);

// The position of the instruction's 32-bit relative field (a rel32 branch or
// an instruction-pointer-relative displacement), 0 when it has none; none
// when its relative field is not 32 bits wide.
std::optional<u8> isa_relative_field(const isa_decoded& d);

// Whether a valid record agrees with its own bytes: their instruction has
// the record's length, kind, width and operand fields, and the carried-along
// bytes are whole instructions with the record's relative field.
bool isa_site_agrees(const isa_site& s);
