/*
 * Turns the opcode table into one array per encoding at compile time, indexed directly by op
 * number, and serves rows from it. Each GCN_FORMAT line of the included table first becomes an
 * entry of one flat list; RowsOf then spreads that list over the arrays by encoding. Both public
 * functions pick the array through RowsFor, so the reported row count and the bounds check agree.
 */
#include "shader_recompiler/frontend/format.h"

#include <array>
#include <span>

#include "common/assert.h"

namespace Shader::Gcn {
namespace {

struct FormatRow {
    InstEncoding encoding;
    u32 op;
    InstFormat format;
};

constexpr FormatRow kRows[] = {
#define GCN_FORMAT(enc, op, cls, category, srcs, dsts, src_type, dst_type)                                 \
    {InstEncoding::enc, op, {cls, InstCategory::category, srcs, dsts, OperandType::src_type, OperandType::dst_type}},
#include "shader_recompiler/frontend/opcode_table.inc"
#undef GCN_FORMAT
};

// N must exceed the highest op number listed for the encoding: a write past the array is not
// allowed in a constant expression, so too small an N stops the build. Op numbers absent from the
// list keep a default row.
template <std::size_t N>
constexpr std::array<InstFormat, N> RowsOf(InstEncoding encoding) {
    std::array<InstFormat, N> rows{};
    for (const FormatRow& row : kRows) {
        if (row.encoding == encoding) {
            rows[row.op] = row.format;
        }
    }
    return rows;
}

constexpr auto kVop2 = RowsOf<60>(InstEncoding::VOP2);
constexpr auto kVopc = RowsOf<248>(InstEncoding::VOPC);
constexpr auto kVop1 = RowsOf<86>(InstEncoding::VOP1);
constexpr auto kSop2 = RowsOf<45>(InstEncoding::SOP2);
constexpr auto kSopk = RowsOf<22>(InstEncoding::SOPK);
constexpr auto kSop1 = RowsOf<54>(InstEncoding::SOP1);
constexpr auto kSopc = RowsOf<17>(InstEncoding::SOPC);
constexpr auto kSopp = RowsOf<27>(InstEncoding::SOPP);
constexpr auto kSmrd = RowsOf<32>(InstEncoding::SMRD);
constexpr auto kVintrp = RowsOf<3>(InstEncoding::VINTRP);
constexpr auto kVop3p = RowsOf<35>(InstEncoding::VOP3P);
constexpr auto kVop3 = RowsOf<884>(InstEncoding::VOP3);
constexpr auto kDs = RowsOf<256>(InstEncoding::DS);
constexpr auto kMubuf = RowsOf<114>(InstEncoding::MUBUF);
constexpr auto kMtbuf = RowsOf<8>(InstEncoding::MTBUF);
constexpr auto kMimg = RowsOf<112>(InstEncoding::MIMG);
constexpr auto kExp = RowsOf<1>(InstEncoding::EXP);

// The spans point at constants of static storage, so they stay valid for the whole run. ILLEGAL
// gives an empty span, which InstructionFormat rejects and InstructionFormatRows reports as 0.
std::span<const InstFormat> RowsFor(InstEncoding encoding) {
    switch (encoding) {
    case InstEncoding::VOP2:
        return kVop2;
    case InstEncoding::VOPC:
        return kVopc;
    case InstEncoding::VOP1:
        return kVop1;
    case InstEncoding::SOP2:
        return kSop2;
    case InstEncoding::SOPK:
        return kSopk;
    case InstEncoding::SOP1:
        return kSop1;
    case InstEncoding::SOPC:
        return kSopc;
    case InstEncoding::SOPP:
        return kSopp;
    case InstEncoding::SMRD:
        return kSmrd;
    case InstEncoding::VINTRP:
        return kVintrp;
    case InstEncoding::VOP3P:
        return kVop3p;
    case InstEncoding::VOP3:
        return kVop3;
    case InstEncoding::DS:
        return kDs;
    case InstEncoding::MUBUF:
        return kMubuf;
    case InstEncoding::MTBUF:
        return kMtbuf;
    case InstEncoding::MIMG:
        return kMimg;
    case InstEncoding::EXP:
        return kExp;
    case InstEncoding::ILLEGAL:
        break;
    }
    return {};
}

} // namespace

InstFormat InstructionFormat(InstEncoding encoding, u32 op) {
    const std::span<const InstFormat> rows = RowsFor(encoding);
    if (rows.empty()) {
        UNREACHABLE();
    }
    // Valid ops end one below the row count: SOPP has 27 rows, so op 26 passes and op 27 fails.
    ASSERT_MSG(op < rows.size(), "format row {} beyond the {} rows of encoding 0x{:x}", op, rows.size(),
               static_cast<u32>(encoding));
    return rows[op];
}

u32 InstructionFormatRows(InstEncoding encoding) {
    return static_cast<u32>(RowsFor(encoding).size());
}

} // namespace Shader::Gcn
