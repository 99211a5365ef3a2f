// Operand checks shared by the emitter's source files. Macros, so that the
// failure report names the builder that made the check.
#pragma once

#include "common/assert.h"

// Meant for the top of a builder, before an opcode is chosen from one operand's type. The do-while
// wrapper makes the expansion a single statement, so it stays correct under an unbraced if. On a
// mismatch the arguments are evaluated again for the message, so pass plain variables without side
// effects.
#define KW_IR_SAME_TYPES(a, b)                                                  \
    do {                                                                        \
        if ((a).Type() != (b).Type()) [[unlikely]] {                            \
            UNREACHABLE_MSG("Mismatching types {} and {}", (a).Type(), (b).Type()); \
        }                                                                       \
    } while (0)

// Comparing b and c with a is enough, because equality with a common type makes them equal to each
// other.
#define KW_IR_SAME_TYPES3(a, b, c)                                                             \
    do {                                                                                       \
        if ((a).Type() != (b).Type() || (a).Type() != (c).Type()) [[unlikely]] {               \
            UNREACHABLE_MSG("Mismatching types {}, {}, and {}", (a).Type(), (b).Type(), (c).Type()); \
        }                                                                                      \
    } while (0)

// Three comparisons cover four operands, and the report lists all four types, so the odd one out
// can be seen.
#define KW_IR_SAME_TYPES4(a, b, c, d)                                                                         \
    do {                                                                                                      \
        if ((a).Type() != (b).Type() || (a).Type() != (c).Type() || (a).Type() != (d).Type()) [[unlikely]] { \
            UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", (a).Type(), (b).Type(), (c).Type(),     \
                            (d).Type());                                                                      \
        }                                                                                                     \
    } while (0)
