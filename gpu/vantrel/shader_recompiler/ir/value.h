// IR values: a 16-byte handle that is either a reference to the instruction
// producing it or an immediate (a constant, a register, an attribute, a patch
// or a text). TypedValue adds a type test made once, when it is built.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

class Inst;

class Value {
public:
    constexpr Value() noexcept : type{Type::Void}, raw{0} {}
    explicit Value(IR::Inst* value) noexcept : type{Type::Opaque}, inst{value} {}
    explicit Value(IR::ScalarReg reg) noexcept : type{Type::ScalarReg}, raw{0} { sreg = reg; }
    explicit Value(IR::VectorReg reg) noexcept : type{Type::VectorReg}, raw{0} { vreg = reg; }
    explicit Value(IR::VirtualReg reg) noexcept : type{Type::VirtualReg}, raw{0} { virtual_reg = reg; }
    explicit Value(IR::Attribute value) noexcept : type{Type::Attribute}, attribute{value} {}
    explicit Value(IR::Patch value) noexcept : type{Type::Patch}, patch{value} {}
    explicit Value(bool value) noexcept : type{Type::U1}, raw{0} { imm_u1 = value; }
    explicit Value(u8 value) noexcept : type{Type::U8}, raw{0} { imm_u8 = value; }
    explicit Value(u16 value) noexcept : type{Type::U16}, raw{0} { imm_u16 = value; }
    explicit Value(u32 value) noexcept : type{Type::U32}, raw{0} { imm_u32 = value; }
    explicit Value(u64 value) noexcept : type{Type::U64}, imm_u64{value} {}
    explicit Value(f32 value) noexcept : type{Type::F32}, raw{0} { imm_f32 = value; }
    explicit Value(f64 value) noexcept : type{Type::F64}, imm_f64{value} {}
    explicit Value(const char* value) noexcept : type{Type::StringLiteral}, string_literal{value} {}

    // The tag, or for an instruction reference the instruction's result type.
    // Inline, with the instruction's own, in microinstruction.h.
    [[nodiscard]] IR::Type Type() const;

    [[nodiscard]] bool IsEmpty() const noexcept { return type == Type::Void; }
    // True for anything but the empty value.
    explicit operator bool() const noexcept { return !IsEmpty(); }
    // Everything that does not reference an instruction, Void included.
    [[nodiscard]] bool IsImmediate() const noexcept { return type != Type::Opaque; }
    [[nodiscard]] bool IsPhi() const;

    // Payload accessors; each requires its own tag.
    [[nodiscard]] IR::Inst* InstRef() const {
        Require(Type::Opaque);
        return inst;
    }
    [[nodiscard]] IR::ScalarReg GetScalarReg() const {
        Require(Type::ScalarReg);
        return sreg;
    }
    [[nodiscard]] IR::VectorReg GetVectorReg() const {
        Require(Type::VectorReg);
        return vreg;
    }
    [[nodiscard]] IR::VirtualReg GetVirtualReg() const {
        Require(Type::VirtualReg);
        return virtual_reg;
    }
    [[nodiscard]] IR::Attribute GetAttribute() const {
        Require(Type::Attribute);
        return attribute;
    }
    [[nodiscard]] IR::Patch GetPatch() const {
        Require(Type::Patch);
        return patch;
    }
    [[nodiscard]] bool GetU1() const {
        Require(Type::U1);
        return imm_u1;
    }
    [[nodiscard]] u8 GetU8() const {
        Require(Type::U8);
        return imm_u8;
    }
    [[nodiscard]] u16 GetU16() const {
        Require(Type::U16);
        return imm_u16;
    }
    [[nodiscard]] u32 GetU32() const {
        Require(Type::U32);
        return imm_u32;
    }
    [[nodiscard]] u64 GetU64() const {
        Require(Type::U64);
        return imm_u64;
    }
    [[nodiscard]] f32 GetF32() const {
        Require(Type::F32);
        return imm_f32;
    }
    [[nodiscard]] f64 GetF64() const {
        Require(Type::F64);
        return imm_f64;
    }
    [[nodiscard]] const char* GetStringLiteral() const {
        Require(Type::StringLiteral);
        return string_literal;
    }

    // Immediates compare by tag and payload bits (so +0.0 differs from -0.0
    // and a NaN equals itself), references by instruction identity, texts by
    // content. Virtual registers, patches and vector tags are not comparable.
    [[nodiscard]] bool operator==(const Value& other) const;
    [[nodiscard]] bool operator!=(const Value& other) const { return !(*this == other); }

    // Consistent with operator==; texts, virtual registers and patches have
    // no hash. An instruction reference hashes to its pointer.
    [[nodiscard]] u64 Hash() const;

private:
    // The payload zero-extended from the width of the tag, for the tags that
    // compare and hash by their bits.
    [[nodiscard]] std::optional<u64> PayloadBits() const noexcept;

    void Require(IR::Type tag) const {
        ASSERT_MSG(type == tag, "Reading a {} payload from a {} value", tag, type);
    }

    IR::Type type;
    // The payload is read at the width of the tag; the constructors zero the
    // rest, so every tag's bits start from a clean word.
    union {
        u64 raw;
        IR::Inst* inst;
        IR::ScalarReg sreg;
        IR::VectorReg vreg;
        IR::VirtualReg virtual_reg;
        IR::Attribute attribute;
        IR::Patch patch;
        bool imm_u1;
        u8 imm_u8;
        u16 imm_u16;
        u32 imm_u32;
        u64 imm_u64;
        f32 imm_f32;
        f64 imm_f64;
        const char* string_literal;
    };
};
static_assert(sizeof(Value) == 16);
static_assert(std::is_trivially_copyable_v<Value>);

// A Value whose type was tested, when it was built, to share a bit with the
// set `type_set`. Converts without a test to any alias whose set includes its
// own.
template <IR::Type type_set>
class TypedValue : public Value {
public:
    TypedValue() = default;

    template <IR::Type other_set>
        requires((other_set & type_set) == other_set)
    constexpr TypedValue(const TypedValue<other_set>& other) noexcept : Value(other) {}

    explicit TypedValue(const Value& value) : Value(value) {
        ASSERT_MSG(Intersects(value.Type(), type_set), "Incompatible types {} and {}", type_set, value.Type());
    }

    explicit TypedValue(IR::Inst* inst) : TypedValue(Value(inst)) {}
};

using U1 = TypedValue<Type::U1>;
using U8 = TypedValue<Type::U8>;
using U16 = TypedValue<Type::U16>;
using U32 = TypedValue<Type::U32>;
using U64 = TypedValue<Type::U64>;
using F16 = TypedValue<Type::F16>;
using F32 = TypedValue<Type::F32>;
using F64 = TypedValue<Type::F64>;
using U32U64 = TypedValue<Type::U32 | Type::U64>;
using F32F64 = TypedValue<Type::F32 | Type::F64>;
using U32F32 = TypedValue<Type::U32 | Type::F32>;
using U64F64 = TypedValue<Type::U64 | Type::F64>;
using F16F32F64 = TypedValue<Type::F16 | Type::F32 | Type::F64>;
using U8U16U32U64 = TypedValue<Type::U8 | Type::U16 | Type::U32 | Type::U64>;

} // namespace Shader::IR

template <>
struct std::hash<Shader::IR::Value> {
    std::size_t operator()(const Shader::IR::Value& value) const { return value.Hash(); }
};

// Value::Type reads the instruction: whichever of the two headers comes
// first, both are whole before any code can call it.
#include "shader_recompiler/ir/microinstruction.h"
