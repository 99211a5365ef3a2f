// The IR's type bit set. A concrete value has exactly one bit (or none, Void);
// sets of several bits only describe what a TypedValue or an argument slot
// accepts.
#pragma once

#include <string>

#include <fmt/format.h>

#include "common/types.h"

namespace Shader::IR {

enum class Type : u32 {
    Void = 0,
    Opaque = 1 << 0,
    ScalarReg = 1 << 1,
    VectorReg = 1 << 2,
    VirtualReg = 1 << 3,
    Attribute = 1 << 4,
    Patch = 1 << 5,
    U1 = 1 << 6,
    U8 = 1 << 7,
    U16 = 1 << 8,
    U32 = 1 << 9,
    U64 = 1 << 10,
    F16 = 1 << 11,
    F32 = 1 << 12,
    F64 = 1 << 13,
    U32x2 = 1 << 14,
    U32x3 = 1 << 15,
    U32x4 = 1 << 16,
    F16x2 = 1 << 17,
    F16x3 = 1 << 18,
    F16x4 = 1 << 19,
    F32x2 = 1 << 20,
    F32x3 = 1 << 21,
    F32x4 = 1 << 22,
    F64x2 = 1 << 23,
    F64x3 = 1 << 24,
    F64x4 = 1 << 25,
    StringLiteral = 1 << 26,
};

// Bits 0 .. 26 carry names; higher bits are ignored by NameOf.
inline constexpr u32 NumTypeBits = 27;

constexpr Type operator|(Type a, Type b) noexcept {
    return static_cast<Type>(static_cast<u32>(a) | static_cast<u32>(b));
}

constexpr Type operator&(Type a, Type b) noexcept {
    return static_cast<Type>(static_cast<u32>(a) & static_cast<u32>(b));
}

constexpr Type& operator|=(Type& a, Type b) noexcept {
    return a = a | b;
}

// True when the sets share at least one bit.
constexpr bool Intersects(Type a, Type b) noexcept {
    return (a & b) != Type::Void;
}

// The set's names joined by "|" in bit order, or "Void" for the empty set.
std::string NameOf(Type type);

// An argument's type fits a slot when the two match exactly or either one is
// Opaque (an instruction result of any type, or a slot taking any result).
constexpr bool AreTypesCompatible(Type a, Type b) noexcept {
    return a == b || a == Type::Opaque || b == Type::Opaque;
}

// The formatter of an IR enumeration that prints its NameOf text and takes
// no format specification.
template <typename T>
struct NameOfFormatter {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    template <typename FormatContext>
    auto format(T value, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "{}", NameOf(value));
    }
};

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::Type> : Shader::IR::NameOfFormatter<Shader::IR::Type> {};
