/*
 * Compares and hashes IR values by reducing their payload to one 64-bit number in PayloadBits,
 * which both operations share so that equal values also hash equally. Tags that an operation does
 * not handle itself and that have no such number end in its unreachable report.
 */
#include "shader_recompiler/ir/value.h"

#include <optional>
#include <string_view>

#include "shader_recompiler/ir/microinstruction.h"

namespace Shader::IR {
namespace {

constexpr u64 kGolden = 0x9E3779B9;

constexpr u64 Mix(u64 value, u64 seed) {
    return value ^ (seed + kGolden + (value << 12) + (value >> 4));
}

// A null text counts as an empty one, since a string_view cannot be built from a null pointer.
std::string_view TextOf(const char* text) {
    return text ? std::string_view{text} : std::string_view{};
}

} // namespace

bool Value::IsPhi() const {
    // The tag is tested first because inst is the live payload only for a reference.
    return type == Type::Opaque && inst->GetOpcode() == Opcode::Phi;
}

std::optional<u64> Value::PayloadBits() const noexcept {
    switch (type) {
    case Type::U1:
    case Type::U8:
        return imm_u8;
    case Type::U16:
    case Type::F16:
        return imm_u16;
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        return imm_u32;
    case Type::Opaque:
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return raw;
    default:
        return std::nullopt;
    }
}

bool Value::operator==(const Value& other) const {
    if (type != other.type) {
        return false;
    }
    if (type == Type::Void) {
        return true;
    }
    if (type == Type::StringLiteral) {
        return TextOf(string_literal) == TextOf(other.string_literal);
    }
    const std::optional<u64> bits = PayloadBits();
    if (!bits) {
        UNREACHABLE_MSG("Invalid type {}", type);
    }
    // The tags are equal here, so the other side has bits whenever this one does.
    return *bits == *other.PayloadBits();
}

u64 Value::Hash() const {
    // The tag taken as a signed 32-bit number widened to 64 bits.
    const u64 tag = static_cast<u64>(static_cast<s64>(static_cast<s32>(type)));
    const u64 seed = tag ^ (kGolden + (tag << 12) + (tag >> 4));
    if (type == Type::Void) {
        return seed;
    }
    if (type == Type::Opaque) {
        return reinterpret_cast<u64>(inst);
    }
    const std::optional<u64> bits = PayloadBits();
    if (!bits) {
        UNREACHABLE_MSG("Invalid type {}", type);
    }
    // The seed comes from the tag, so U32 1 and U64 1 share the payload 1 yet hash differently.
    return Mix(*bits, seed);
}

} // namespace Shader::IR
