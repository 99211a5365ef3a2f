/* The instruction-set scenarios: every routine of isa_routines.S runs on known inputs
   and its result and the flags its kind defines are checked against plain
   integer code. Each group prints "sample: isa <group>: <n> cases, digest
   0x..." (the digest mixes every observed result and flag word, so that two
   runs can be compared line by line); a wrong result prints "sample: FAIL
   isa <routine> 0x<observed>" and the scenario fails. */
#include "game.h"

#if SAMPLE_SCENARIO == SCENARIO_ISA || SAMPLE_SCENARIO == SCENARIO_ISA_F16C

/* Checks single processor instructions against a plain integer model. In the integer build,
   run_integer_groups walks the case table and run_case places the operand in memory or isa_cell,
   computes the expected result and flags with reference, runs the routine through isa_call and
   compares. Every observed value goes through mix into the shared digest, which say_group prints
   and resets. The shared buffers must be refilled before each call, because routines read and
   write them. The other build checks half-to-single conversions and back by the same path. */
#define FAILED (100 + CHECK_SCENARIO)

typedef uint64_t (*isa_routine)(uint64_t x, uint64_t y, uint64_t* flags, void* memory, uint64_t index);
uint64_t isa_call(isa_routine routine, uint64_t x, uint64_t y, uint64_t* flags, void* memory, uint64_t index);
/* The operand of the RIP forms; run_case rewrites it before each call. */
extern uint64_t isa_cell;
extern uint64_t isa_vector_damage;

/* The bytes the memory forms address: (%rcx), 8(%rcx,%r8,4) with r8 = INDEX. */
#define INDEX 3
/* With INDEX 3 this is 8 + 12 = 20, so an 8-byte operand covers bytes 20 to 27 and is not 8-byte
   aligned. */
#define SIB_OFFSET (8 + 4 * INDEX)
/* The vector checks put their input in bytes 0 to 31 and read the output from bytes 32 to 63. */
static unsigned char memory[64] __attribute__((aligned(32)));

/* The 64-bit FNV-1a starting value; say_group restores the same one. */
static uint64_t digest = 0xcbf29ce484222325;
/* Folds the value in low byte first. The digest depends on order, so adding or moving a case
   changes its group's digest. */
static void mix(uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        digest = (digest ^ ((value >> (8 * i)) & 0xff)) * 0x100000001b3;
    }
}

/* The name is cut at column 40, so the longest line is 40 + 2 + 8 + 15 characters and a
   terminator, within 96. `cases` must stay below 100000000, as `digits` holds eight. */
static int say_group(const char* group, unsigned cases) {
    char line[96];
    size_t at = 0;
    for (const char* p = "sample: isa "; *p; ++p) {
        line[at++] = *p;
    }
    for (const char* p = group; *p && at < 40; ++p) {
        line[at++] = *p;
    }
    line[at++] = ':';
    line[at++] = ' ';
    char digits[8];
    int n = 0;
    /* Digits come out lowest first and are copied backwards: 128 is stored as 8, 2, 1. Testing
       after the body lets a count of 0 print one digit. */
    do {
        digits[n++] = (char)('0' + cases % 10);
        cases /= 10;
    } while (cases);
    while (n > 0) {
        line[at++] = digits[--n];
    }
    for (const char* p = " cases, digest "; *p; ++p) {
        line[at++] = *p;
    }
    line[at] = '\0';
    sample_say_hex(line, digest);
    /* Each group starts afresh, so a difference in one group does not spread to the digests after
       it. */
    digest = 0xcbf29ce484222325;
    return 0;
}

/* The name is cut at column 70, which leaves room for the space and the terminator. */
static void say_fail(const char* name, uint64_t value) {
    char line[80];
    size_t at = 0;
    for (const char* p = "sample: FAIL isa "; *p; ++p) {
        line[at++] = *p;
    }
    for (const char* p = name; *p && at < 70; ++p) {
        line[at++] = *p;
    }
    line[at++] = ' ';
    line[at] = '\0';
    sample_say_hex(line, value);
}

/* Any nonzero isa_vector_damage fails the routine just run, with that value as the observed one.
   Nothing here clears it. */
static int check_vectors(const char* name) {
    if (isa_vector_damage != 0) {
        say_fail(name, isa_vector_damage);
        return FAILED;
    }
    return 0;
}

#if SAMPLE_SCENARIO == SCENARIO_ISA

/* The values index group_names, whose entry 0 is empty, so both must keep the same order. */
enum kind { MOVBE_LOAD = 1, MOVBE_STORE, LZCNT, TZCNT, ANDN, BEXTR, BLSI, BLSMSK, BLSR };
enum form { REG, BASE, SIB, RIP };

#define CF 0x1ull
#define ZF 0x40ull
#define SF 0x80ull
#define OF 0x800ull

#define ROUTINE(name) uint64_t name(uint64_t, uint64_t, uint64_t*, void*, uint64_t);
#define ROUTINES(X)                                                                                                    \
    X(isa_movbe_load16_base) X(isa_movbe_load32_base) X(isa_movbe_load64_sib) X(isa_movbe_load64_rip)                  \
    X(isa_movbe_store16_base) X(isa_movbe_store32_sib) X(isa_movbe_store64_base) X(isa_movbe_store64_rip)              \
    X(isa_lzcnt16_reg) X(isa_lzcnt32_reg) X(isa_lzcnt64_reg) X(isa_lzcnt16_base) X(isa_lzcnt32_rip)                    \
    X(isa_lzcnt64_sib) X(isa_lzcnt32_call) X(isa_tzcnt16_reg) X(isa_tzcnt32_trap) X(isa_tzcnt64_reg)                   \
    X(isa_tzcnt64_base) X(isa_tzcnt32_sib) X(isa_andn32_reg) X(isa_andn64_reg) X(isa_andn64_sib) X(isa_andn32_rip)     \
    X(isa_bextr32_reg) X(isa_bextr64_reg) X(isa_bextr64_base) X(isa_bextr32_sib) X(isa_blsi32_reg)                     \
    X(isa_blsi64_reg) X(isa_blsi64_rip) X(isa_blsmsk32_reg) X(isa_blsmsk64_reg) X(isa_blsmsk32_base)                   \
    X(isa_blsr32_reg) X(isa_blsr64_reg) X(isa_blsr64_sib)
/* This only declares the routines; one runs only if it also has a row in `cases`. */
ROUTINES(ROUTINE)

struct isa_case {
    const char* name;
    isa_routine routine;
    unsigned char kind, width, form;
    unsigned short added; /* what the routine adds after the instruction */
};

#define CASE(name, kind, width, form) {#name, name, kind, width, form, 0}
/* Rows of one kind must stay together, and the movbe loads before the stores: run_integer_groups
   ends a group at the first row that does not belong to it. */
static const struct isa_case cases[] = {
    CASE(isa_movbe_load16_base, MOVBE_LOAD, 16, BASE),
    CASE(isa_movbe_load32_base, MOVBE_LOAD, 32, BASE),
    CASE(isa_movbe_load64_sib, MOVBE_LOAD, 64, SIB),
    CASE(isa_movbe_load64_rip, MOVBE_LOAD, 64, RIP),
    CASE(isa_movbe_store16_base, MOVBE_STORE, 16, BASE),
    CASE(isa_movbe_store32_sib, MOVBE_STORE, 32, SIB),
    CASE(isa_movbe_store64_base, MOVBE_STORE, 64, BASE),
    CASE(isa_movbe_store64_rip, MOVBE_STORE, 64, RIP),
    CASE(isa_lzcnt16_reg, LZCNT, 16, REG),
    CASE(isa_lzcnt32_reg, LZCNT, 32, REG),
    CASE(isa_lzcnt64_reg, LZCNT, 64, REG),
    CASE(isa_lzcnt16_base, LZCNT, 16, BASE),
    CASE(isa_lzcnt32_rip, LZCNT, 32, RIP),
    CASE(isa_lzcnt64_sib, LZCNT, 64, SIB),
    {"isa_lzcnt32_call", isa_lzcnt32_call, LZCNT, 32, REG, 1000},
    CASE(isa_tzcnt16_reg, TZCNT, 16, REG),
    CASE(isa_tzcnt32_trap, TZCNT, 32, REG),
    CASE(isa_tzcnt64_reg, TZCNT, 64, REG),
    CASE(isa_tzcnt64_base, TZCNT, 64, BASE),
    CASE(isa_tzcnt32_sib, TZCNT, 32, SIB),
    CASE(isa_andn32_reg, ANDN, 32, REG),
    CASE(isa_andn64_reg, ANDN, 64, REG),
    CASE(isa_andn64_sib, ANDN, 64, SIB),
    CASE(isa_andn32_rip, ANDN, 32, RIP),
    CASE(isa_bextr32_reg, BEXTR, 32, REG),
    CASE(isa_bextr64_reg, BEXTR, 64, REG),
    CASE(isa_bextr64_base, BEXTR, 64, BASE),
    CASE(isa_bextr32_sib, BEXTR, 32, SIB),
    CASE(isa_blsi32_reg, BLSI, 32, REG),
    CASE(isa_blsi64_reg, BLSI, 64, REG),
    CASE(isa_blsi64_rip, BLSI, 64, RIP),
    CASE(isa_blsmsk32_reg, BLSMSK, 32, REG),
    CASE(isa_blsmsk64_reg, BLSMSK, 64, REG),
    CASE(isa_blsmsk32_base, BLSMSK, 32, BASE),
    CASE(isa_blsr32_reg, BLSR, 32, REG),
    CASE(isa_blsr64_reg, BLSR, 64, REG),
    CASE(isa_blsr64_sib, BLSR, 64, SIB),
};

/* x values for every kind; y is the second source of andn and the control
   of bextr (start 8 length 200, start 70, length 0 among them). */
static const uint64_t xs[] = {
    0, 1, 0x8000, 0x80000000, 0x8000000000000000, 0x00f0f0f000000000, 0xffffffffffffffff, 0x0000123400005678,
};
/* Paired with xs by index, not crossed with it, so both arrays need the same length. For bextr,
   0x2000 is start 0, length 32. */
static const uint64_t ys[] = {
    0x0ff00ff00ff00ff0, 0xc808, 0x0046, 0x2000, 0x1010, 0x0804, 0x4000, 0x0020,
};
/* Flags loaded before the instruction: none and every arithmetic flag. */
static const uint64_t flags_in[] = {0x202, 0x202 | 0x8d5};
/* All eight bytes differ, so a store that writes too much or to the wrong place shows up in the
   comparison. */
#define MEMORY_FILL 0x5e5d5c5b5a595857ull

/* Width 64 is handled apart because shifting a 64-bit value by 64 is undefined in C. */
static uint64_t width_mask(unsigned w) { return w == 64 ? ~0ull : (1ull << w) - 1; }

/* The architecture leaves the other arithmetic flags undefined after these instructions, so they
   must be neither compared nor digested. For movbe the mask is empty, and run_case checks its
   flags separately. */
static uint64_t defined_flags(unsigned kind) {
    switch (kind) {
    case LZCNT:
    case TZCNT:
        return CF | ZF;
    case ANDN:
    case BLSI:
    case BLSMSK:
    case BLSR:
        return CF | ZF | SF | OF;
    case BEXTR:
        return CF | ZF | OF;
    default:
        return 0;
    }
}

/* The instruction's result within w bits and the flags it defines. */
static uint64_t reference(unsigned kind, unsigned w, uint64_t x, uint64_t y, uint64_t* flags) {
    const uint64_t m = width_mask(w);
    const uint64_t top = 1ull << (w - 1);
    x &= m;
    y &= m;
    /* A defined flag that a case below does not set is expected to be clear, such as OF, or CF
       after andn. */
    uint64_t r = 0, f = 0;
    switch (kind) {
    case MOVBE_LOAD:
    case MOVBE_STORE:
        /* Reverses the bytes: for 16 bits, 0x1234 gives 0x34 and then 0x3412. */
        for (unsigned i = 0; i < w / 8; ++i) {
            r = (r << 8) | ((x >> (8 * i)) & 0xff);
        }
        break;
    case LZCNT:
        /* Counts down from the top bit: 0x8000 in 32 bits gives 16. Zero gives w itself, and
           testing r < w first keeps the shift in range. */
        while (r < w && !(x & (top >> r))) {
            ++r;
        }
        /* CF marks a zero source, while ZF marks a zero count, that is, a source with its top bit
           set. */
        f = (x == 0 ? CF : 0) | (r == 0 ? ZF : 0);
        break;
    case TZCNT:
        /* The same count from bit 0 upwards: 0x8000 gives 15, and zero gives w. */
        while (r < w && !(x & (1ull << r))) {
            ++r;
        }
        f = (x == 0 ? CF : 0) | (r == 0 ? ZF : 0);
        break;
    case ANDN:
        r = ~x & y & m;
        f = (r == 0 ? ZF : 0) | (r & top ? SF : 0);
        break;
    case BEXTR: {
        const unsigned start = y & 0xff, length = (y >> 8) & 0xff;
        /* A start past the operand, such as 70, or a length of 0 gives 0. Otherwise the length is
           cut to the bits left: start 8, length 200 keeps 24 bits of 32 or 56 of 64. */
        if (start < w && length != 0) {
            const unsigned keep = length < w - start ? length : w - start;
            r = (x >> start) & width_mask(keep);
        }
        f = r == 0 ? ZF : 0;
        break;
    }
    case BLSI:
        /* Isolates the lowest set bit: 0x00f0f0f000000000 gives 0x1000000000 in 64 bits, but 0 in
           32 bits, where the masked source is zero. */
        r = x & (0 - x) & m;
        /* CF is set here for a nonzero source, the reverse of blsmsk and blsr below. */
        f = r ? (CF | (r & top ? SF : 0)) : ZF;
        break;
    case BLSMSK:
        /* For x = 0 the subtraction wraps, so the result is all ones with SF and CF set. The
           result is never zero, so ZF stays clear. */
        r = (x ^ (x - 1)) & m;
        f = (r & top ? SF : 0) | (x == 0 ? CF : 0);
        break;
    case BLSR:
        /* Clears the lowest set bit: 0x8000 gives 0 with ZF, and a zero source gives 0 with ZF and
           CF. */
        r = x & (x - 1) & m;
        f = (r & top ? SF : 0) | (r == 0 ? ZF : 0) | (x == 0 ? CF : 0);
        break;
    }
    *flags = f;
    return r;
}

/* The destination after a w-bit write of r over old. */
static uint64_t merged(unsigned w, uint64_t old, uint64_t r) {
    /* On x86-64 a 16-bit register write keeps the upper 48 bits, while a 32-bit write clears the
       upper half. */
    return w == 16 ? (old & ~0xffffull) | r : r;
}

/* The addresses must match those the routines form from `memory` and INDEX. REG also gets
   isa_cell, since run_case writes through the pointer for every form. */
static void* operand_address(unsigned form) {
    switch (form) {
    case BASE:
        return memory;
    case SIB:
        return memory + SIB_OFFSET;
    default:
        return &isa_cell;
    }
}

static int run_case(const struct isa_case* c, uint64_t x, uint64_t y, uint64_t flags) {
    memset(memory, 0, sizeof memory);
    isa_cell = 0;
    uint64_t* operand = operand_address(c->form);
    /* The memory holds the operand's r/m value: y for andn, x otherwise,
       and for a store the bytes it must partly keep. */
    uint64_t stored = c->kind == MOVBE_STORE ? MEMORY_FILL : c->kind == ANDN ? y : x;
    /* memcpy, because the SIB operand is unaligned. All 8 bytes are written whatever the width, so
       a narrow load has the rest of the value beside it. */
    memcpy(operand, &stored, 8);
    uint64_t expected_flags;
    const uint64_t r = reference(c->kind, c->width, x, y, &expected_flags);
    /* A store keeps the memory bytes past its width. */
    const uint64_t expected = c->kind == MOVBE_STORE ? (MEMORY_FILL & ~width_mask(c->width)) | r
                                                     : merged(c->width, ISA_DEST_FILL, r) + c->added;

    /* A copy, so that the incoming flags remain for the movbe check below. */
    uint64_t flags_out = flags;
    uint64_t observed = isa_call(c->routine, x, y, &flags_out, memory, INDEX);
    if (c->kind == MOVBE_STORE) {
        /* A store's result is in memory, so the returned register value is dropped. */
        memcpy(&observed, operand, 8);
    }
    const uint64_t defined = defined_flags(c->kind);
    mix(observed);
    mix(flags_out & defined);
    if (observed != expected) {
        say_fail(c->name, observed);
        return FAILED;
    }
    if ((flags_out & defined) != expected_flags) {
        say_fail(c->name, flags_out);
        return FAILED;
    }
    /* The comparison above is 0 with 0 for movbe. Here the six arithmetic flags must equal the
       incoming ones; as flags_in has them all clear and then all set, a flag wrongly set or
       wrongly cleared is caught. */
    if (c->kind == MOVBE_LOAD || c->kind == MOVBE_STORE) {
        /* movbe changes no flag at all */
        if ((flags_out & 0x8d5) != (flags & 0x8d5)) {
            say_fail(c->name, flags_out);
            return FAILED;
        }
    }
    return check_vectors(c->name);
}

static const char* const group_names[] = {"", "movbe", "movbe", "lzcnt", "tzcnt", "andn", "bextr", "blsi", "blsmsk",
                                          "blsr"};

static int run_integer_groups(void) {
    const size_t count = sizeof cases / sizeof cases[0];
    size_t i = 0;
    while (i < count) {
        const unsigned kind = cases[i].kind;
        const int group = kind == MOVBE_STORE ? MOVBE_LOAD : kind;
        unsigned runs = 0;
        /* The inner loop advances i past the whole group, and its first row always matches, so the
           outer loop moves on. Seven lzcnt rows with 8 value pairs and 2 flag words make 112 runs. */
        for (; i < count && (cases[i].kind == kind || (group == MOVBE_LOAD && cases[i].kind == MOVBE_STORE)); ++i) {
            for (size_t v = 0; v < sizeof xs / sizeof xs[0]; ++v) {
                for (size_t f = 0; f < sizeof flags_in / sizeof flags_in[0]; ++f) {
                    if (run_case(&cases[i], xs[v], ys[v], flags_in[f])) {
                        return FAILED;
                    }
                    ++runs;
                }
            }
        }
        say_group(group_names[group], runs);
    }
    return 0;
}

/* Reciprocals: the approximation is within 1.5 x 2^-12 of the exact value;
   the line says whether every lane equals the exactly rounded quotient. */
ROUTINE(isa_rcpps128) ROUTINE(isa_rcpps256_x15) ROUTINE(isa_rcpps128_x9) ROUTINE(isa_rsqrtps128)
ROUTINE(isa_rsqrtps256)

static const float lanes[8] = {1.0f, 2.0f, 3.0f, 0.3f, 7.0f, 100.0f, 0.001f, 12345.0f};

/* sqrtss rounds correctly, so the reference needs no approximation of its own. */
static float square_root(float x) {
    __asm__("sqrtss %1, %0" : "=x"(x) : "x"(x));
    return x;
}

/* `count` is the number of lanes the routine writes. `exact` is only ever cleared, so the caller
   sets it to 1 first and can share it between routines. */
static int run_reciprocal(const char* name, isa_routine routine, unsigned count, int square, int* exact) {
    memset(memory, 0, sizeof memory);
    memcpy(memory, lanes, sizeof lanes);
    uint64_t flags = 0x202;
    isa_call(routine, 0, 0, &flags, memory, 0);
    float got[8];
    memcpy(got, memory + 32, sizeof got);
    for (unsigned i = 0; i < count; ++i) {
        const float want = square ? 1.0f / square_root(lanes[i]) : 1.0f / lanes[i];
        const float error = got[i] > want ? got[i] - want : want - got[i];
        uint32_t bits;
        memcpy(&bits, &got[i], 4);
        mix(bits);
        /* Written as a negated <= so that a NaN fails too. For the lane 3.0 the allowed error is
           about 0.000122 around 0.333333. */
        if (!(error <= want * (1.5f / 4096.0f))) {
            say_fail(name, bits);
            return FAILED;
        }
        /* A rounding difference within the bound is no failure; it only changes the closing line. */
        if (got[i] != want) {
            *exact = 0;
        }
    }
    /* Relies on the memset above: an unwritten lane still reads as zero. The failure line carries
       the lane number, not its bits. */
    for (unsigned i = count; i < 8; ++i) {
        if (got[i] != 0.0f) { /* a 128-bit store leaves the upper lanes */
            say_fail(name, i);
            return FAILED;
        }
    }
    return check_vectors(name);
}

static int run_reciprocals(void) {
    int exact = 1;
    if (run_reciprocal("isa_rcpps128", isa_rcpps128, 4, 0, &exact) ||
        run_reciprocal("isa_rcpps256_x15", isa_rcpps256_x15, 8, 0, &exact) ||
        run_reciprocal("isa_rcpps128_x9", isa_rcpps128_x9, 4, 0, &exact) ||
        run_reciprocal("isa_rsqrtps128", isa_rsqrtps128, 4, 1, &exact) ||
        run_reciprocal("isa_rsqrtps256", isa_rsqrtps256, 8, 1, &exact)) {
        return FAILED;
    }
    sample_say(exact ? "sample: isa reciprocals exact\n" : "sample: isa reciprocals approximate\n");
    return 0;
}

int scenario_isa(void) {
    if (run_integer_groups() || run_reciprocals()) {
        return FAILED;
    }
    return 0;
}

#else /* SCENARIO_ISA_F16C */

uint64_t isa_cvtph2ps256(uint64_t, uint64_t, uint64_t*, void*, uint64_t);
uint64_t isa_cvtps2ph256(uint64_t, uint64_t, uint64_t*, void*, uint64_t);

/* 1, -2, the largest half, the smallest subnormal, -0, infinity, about 1/3,
   the smallest normal. */
static const uint16_t halves[8] = {0x3c00, 0xc000, 0x7bff, 0x0001, 0x8000, 0x7c00, 0x3555, 0x0400};

/* The single-precision bits of a half, by integer code. */
static uint32_t half_to_single(uint16_t h) {
    /* Moves the sign from bit 15 to bit 31. */
    const uint32_t sign = (uint32_t)(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff;
    /* Infinity and NaN keep an all-ones exponent: 0x7c00 becomes 0x7f800000. */
    if (exponent == 0x1f) {
        return sign | 0x7f800000 | (mantissa << 13);
    }
    if (exponent == 0) {
        if (mantissa == 0) {
            return sign;
        }
        /* A subnormal half is a normal single, so the mantissa is shifted up until its leading bit
           reaches bit 10. 0x0001 takes ten shifts, the exponent falls from 113 to 103, and the
           result is 0x33800000, or 2^-24. The loop ends because the mantissa is not zero. */
        exponent = 127 - 15 + 1;
        while (!(mantissa & 0x400)) {
            mantissa <<= 1;
            --exponent;
        }
        return sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
    }
    /* Changes the exponent bias from 15 to 127: 0x3555 has exponent 13, which becomes 125, giving
       0x3eaaa000. */
    return sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
}

/* The first loop also fills `singles`, the input of the conversion back, so the two halves of the
   check must keep this order. */
int scenario_isa(void) {
    uint32_t singles[8];
    memset(memory, 0, sizeof memory);
    memcpy(memory, halves, sizeof halves);
    uint64_t flags = 0x202;
    isa_call(isa_cvtph2ps256, 0, 0, &flags, memory, 0);
    for (int i = 0; i < 8; ++i) {
        singles[i] = half_to_single(halves[i]);
        uint32_t got;
        memcpy(&got, memory + 32 + 4 * i, 4);
        mix(got);
        if (got != singles[i]) {
            say_fail("isa_cvtph2ps256", got);
            return FAILED;
        }
    }
    if (check_vectors("isa_cvtph2ps256")) {
        return FAILED;
    }
    /* Each of those singles is a half exactly: back to the same bits. */
    memset(memory, 0, sizeof memory);
    memcpy(memory, singles, sizeof singles);
    /* The values fit a half exactly, so the rounding mode cannot change the result. */
    isa_call(isa_cvtps2ph256, 0, 0, &flags, memory, 0);
    for (int i = 0; i < 8; ++i) {
        uint16_t got;
        memcpy(&got, memory + 32 + 2 * i, 2);
        mix(got);
        if (got != halves[i]) {
            say_fail("isa_cvtps2ph256", got);
            return FAILED;
        }
    }
    if (check_vectors("isa_cvtps2ph256")) {
        return FAILED;
    }
    /* Eight conversions each way; the count is fixed and must follow the length of `halves`. */
    say_group("f16c", 16);
    return 0;
}

#endif

#else

/* Builds for any other scenario get a version that does nothing and reports success. */
int scenario_isa(void) { return 0; }

#endif
