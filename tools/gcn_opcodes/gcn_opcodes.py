#!/usr/bin/env python3
"""Writes the GCN opcode and instruction format table of the shader front end.

Two steps, each checkable:
  1. The GFX7 op number of every mnemonic comes from the assembler: each
     mnemonic is assembled with `llvm-mc -arch=amdgcn -mcpu=bonaire
     -show-encoding` (trying operand shapes until one is accepted) and the op
     field is read from the encoding. The result is kept in gfx7_opcodes.txt.
     Operations newer than GFX7 sit at fixed slots (checked against the
     assembler of the generation they come from), and the few mnemonics the
     assembler does not know keep a fixed number with the reason.
  2. The front end's table (opcode_table.inc: the flat opcode list and every
     described format row) is derived from gfx7_opcodes.txt and the class,
     category, source-count and type rules below; the rules between the
     columns are asserted while it is written.

  gcn_opcodes.py              write opcode_table.inc from gfx7_opcodes.txt
  gcn_opcodes.py --assemble   run llvm-mc, rewrite gfx7_opcodes.txt, then the table
  gcn_opcodes.py --check      write nothing; exit 1 when either file differs from
                              what would be written (step 1 only when llvm-mc exists)
"""

import argparse
import pathlib
import re
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
OPCODES_TXT = ROOT / "tools" / "gcn_opcodes" / "gfx7_opcodes.txt"
TABLE_INC = ROOT / "gpu" / "vantrel" / "shader_recompiler" / "frontend" / "opcode_table.inc"

# Encoding: (value, first flat opcode, format rows)
ENCODINGS = {
    "VOP2": (0x00000000, 413, 60),
    "VOPC": (0x7C000000, 165, 248),
    "VOP1": (0x7E000000, 473, 86),
    "SOP2": (0x80000000, 0, 45),
    "SOPK": (0xB0000000, 45, 22),
    "SOP1": (0xBE800000, 67, 54),
    "SOPC": (0xBF000000, 121, 17),
    "SOPP": (0xBF800000, 138, 27),
    "SMRD": (0xC0000000, 1586, 32),
    "VINTRP": (0xC8000000, 1583, 3),
    "VOP3P": (0xCC000000, 2109, 35),
    "VOP3": (0xD0000000, 559, 884),
    "DS": (0xD8000000, 1618, 256),
    "MUBUF": (0xE0000000, 1874, 114),
    "MTBUF": (0xE8000000, 1988, 8),
    "MIMG": (0xF0000000, 1996, 112),
    "EXP": (0xF8000000, 2108, 1),
}
FLAT_OPCODES = 2144
NAMED_OPCODES = 906
# Rows that are not all zero, per encoding.
DESCRIBED_ROWS = {
    "VOP2": 55, "VOPC": 215, "VOP1": 66, "SOP2": 43, "SOPK": 20, "SOP1": 49, "SOPC": 17,
    "SOPP": 25, "SMRD": 13, "VINTRP": 3, "VOP3P": 22, "VOP3": 403, "DS": 140, "MUBUF": 56,
    "MTBUF": 8, "MIMG": 92, "EXP": 1,
}

# ---------------------------------------------------------------------------
# Step 1 data: the mnemonics of each encoding.


def cmp_family(prefix, suffix, conds):
    return [f"{prefix}_{c}_{suffix}" for c in conds]


FCONDS = ["F", "LT", "EQ", "LE", "GT", "LG", "GE", "O", "U", "NGE", "NLG", "NGT", "NLE", "NEQ", "NLT", "TRU"]
ICONDS = ["F", "LT", "EQ", "LE", "GT", "NE", "GE", "T"]
CMP16 = ["LT", "EQ", "LE", "GT", "NE", "GE"]

GFX7 = {
    "SOP2": ["S_ADD_U32", "S_SUB_U32", "S_ADD_I32", "S_SUB_I32", "S_ADDC_U32", "S_SUBB_U32",
             "S_MIN_I32", "S_MIN_U32", "S_MAX_I32", "S_MAX_U32", "S_CSELECT_B32", "S_CSELECT_B64",
             "S_AND_B32", "S_AND_B64", "S_OR_B32", "S_OR_B64", "S_XOR_B32", "S_XOR_B64",
             "S_ANDN2_B32", "S_ANDN2_B64", "S_ORN2_B32", "S_ORN2_B64", "S_NAND_B32", "S_NAND_B64",
             "S_NOR_B32", "S_NOR_B64", "S_XNOR_B32", "S_XNOR_B64", "S_LSHL_B32", "S_LSHL_B64",
             "S_LSHR_B32", "S_LSHR_B64", "S_ASHR_I32", "S_ASHR_I64", "S_BFM_B32", "S_BFM_B64",
             "S_MUL_I32", "S_BFE_U32", "S_BFE_I32", "S_BFE_U64", "S_BFE_I64", "S_CBRANCH_G_FORK",
             "S_ABSDIFF_I32"],
    "SOPK": ["S_MOVK_I32", "S_CMOVK_I32"] + cmp_family("S_CMPK", "I32", ["EQ", "LG", "GT", "GE", "LT", "LE"])
            + cmp_family("S_CMPK", "U32", ["EQ", "LG", "GT", "GE", "LT", "LE"])
            + ["S_ADDK_I32", "S_MULK_I32", "S_CBRANCH_I_FORK", "S_GETREG_B32", "S_SETREG_B32",
               "S_SETREG_IMM32_B32"],
    "SOP1": ["S_MOV_B32", "S_MOV_B64", "S_CMOV_B32", "S_CMOV_B64", "S_NOT_B32", "S_NOT_B64",
             "S_WQM_B32", "S_WQM_B64", "S_BREV_B32", "S_BREV_B64", "S_BCNT0_I32_B32", "S_BCNT0_I32_B64",
             "S_BCNT1_I32_B32", "S_BCNT1_I32_B64", "S_FF0_I32_B32", "S_FF0_I32_B64", "S_FF1_I32_B32",
             "S_FF1_I32_B64", "S_FLBIT_I32_B32", "S_FLBIT_I32_B64", "S_FLBIT_I32", "S_FLBIT_I32_I64",
             "S_SEXT_I32_I8", "S_SEXT_I32_I16", "S_BITSET0_B32", "S_BITSET0_B64", "S_BITSET1_B32",
             "S_BITSET1_B64", "S_GETPC_B64", "S_SETPC_B64", "S_SWAPPC_B64", "S_RFE_B64",
             "S_AND_SAVEEXEC_B64", "S_OR_SAVEEXEC_B64", "S_XOR_SAVEEXEC_B64", "S_ANDN2_SAVEEXEC_B64",
             "S_ORN2_SAVEEXEC_B64", "S_NAND_SAVEEXEC_B64", "S_NOR_SAVEEXEC_B64", "S_XNOR_SAVEEXEC_B64",
             "S_QUADMASK_B32", "S_QUADMASK_B64", "S_MOVRELS_B32", "S_MOVRELS_B64", "S_MOVRELD_B32",
             "S_MOVRELD_B64", "S_CBRANCH_JOIN", "S_ABS_I32"],
    "SOPC": cmp_family("S_CMP", "I32", ["EQ", "LG", "GT", "GE", "LT", "LE"])
            + cmp_family("S_CMP", "U32", ["EQ", "LG", "GT", "GE", "LT", "LE"])
            + ["S_BITCMP0_B32", "S_BITCMP1_B32", "S_BITCMP0_B64", "S_BITCMP1_B64", "S_SETVSKIP"],
    "SOPP": ["S_NOP", "S_ENDPGM", "S_BRANCH", "S_CBRANCH_SCC0", "S_CBRANCH_SCC1", "S_CBRANCH_VCCZ",
             "S_CBRANCH_VCCNZ", "S_CBRANCH_EXECZ", "S_CBRANCH_EXECNZ", "S_BARRIER", "S_SETKILL",
             "S_WAITCNT", "S_SETHALT", "S_SLEEP", "S_SETPRIO", "S_SENDMSG", "S_SENDMSGHALT", "S_TRAP",
             "S_ICACHE_INV", "S_INCPERFLEVEL", "S_DECPERFLEVEL", "S_TTRACEDATA", "S_CBRANCH_CDBGSYS",
             "S_CBRANCH_CDBGUSER", "S_CBRANCH_CDBGSYS_OR_USER", "S_CBRANCH_CDBGSYS_AND_USER"],
    "SMRD": ["S_LOAD_DWORD", "S_LOAD_DWORDX2", "S_LOAD_DWORDX4", "S_LOAD_DWORDX8", "S_LOAD_DWORDX16",
             "S_BUFFER_LOAD_DWORD", "S_BUFFER_LOAD_DWORDX2", "S_BUFFER_LOAD_DWORDX4",
             "S_BUFFER_LOAD_DWORDX8", "S_BUFFER_LOAD_DWORDX16", "S_MEMTIME", "S_DCACHE_INV"],
    "VINTRP": ["V_INTERP_P1_F32", "V_INTERP_P2_F32", "V_INTERP_MOV_F32"],
    "VOPC": [n for s in ("F32", "F64") for p in ("V_CMP", "V_CMPX", "V_CMPS", "V_CMPSX")
             for n in cmp_family(p, s, FCONDS)]
            + [n for s in ("I32", "I64", "U32", "U64") for p in ("V_CMP", "V_CMPX") for n in cmp_family(p, s, ICONDS)]
            + ["V_CMP_CLASS_F32", "V_CMPX_CLASS_F32", "V_CMP_CLASS_F64", "V_CMPX_CLASS_F64"],
    "VOP2": ["V_CNDMASK_B32", "V_READLANE_B32", "V_WRITELANE_B32", "V_ADD_F32", "V_SUB_F32",
             "V_SUBREV_F32", "V_MAC_LEGACY_F32", "V_MUL_LEGACY_F32", "V_MUL_F32", "V_MUL_I32_I24",
             "V_MUL_HI_I32_I24", "V_MUL_U32_U24", "V_MUL_HI_U32_U24", "V_MIN_LEGACY_F32",
             "V_MAX_LEGACY_F32", "V_MIN_F32", "V_MAX_F32", "V_MIN_I32", "V_MAX_I32", "V_MIN_U32",
             "V_MAX_U32", "V_LSHR_B32", "V_LSHRREV_B32", "V_ASHR_I32", "V_ASHRREV_I32", "V_LSHL_B32",
             "V_LSHLREV_B32", "V_AND_B32", "V_OR_B32", "V_XOR_B32", "V_BFM_B32", "V_MAC_F32",
             "V_MADMK_F32", "V_MADAK_F32", "V_BCNT_U32_B32", "V_MBCNT_LO_U32_B32", "V_MBCNT_HI_U32_B32",
             "V_ADD_I32", "V_SUB_I32", "V_SUBREV_I32", "V_ADDC_U32", "V_SUBB_U32", "V_SUBBREV_U32",
             "V_LDEXP_F32", "V_CVT_PKACCUM_U8_F32", "V_CVT_PKNORM_I16_F32", "V_CVT_PKNORM_U16_F32",
             "V_CVT_PKRTZ_F16_F32", "V_CVT_PK_U16_U32", "V_CVT_PK_I16_I32"],
    "VOP1": ["V_NOP", "V_MOV_B32", "V_READFIRSTLANE_B32", "V_CVT_I32_F64", "V_CVT_F64_I32",
             "V_CVT_F32_I32", "V_CVT_F32_U32", "V_CVT_U32_F32", "V_CVT_I32_F32", "V_CVT_F16_F32",
             "V_CVT_F32_F16", "V_CVT_RPI_I32_F32", "V_CVT_FLR_I32_F32", "V_CVT_OFF_F32_I4",
             "V_CVT_F32_F64", "V_CVT_F64_F32", "V_CVT_F32_UBYTE0", "V_CVT_F32_UBYTE1", "V_CVT_F32_UBYTE2",
             "V_CVT_F32_UBYTE3", "V_CVT_U32_F64", "V_CVT_F64_U32", "V_TRUNC_F64", "V_CEIL_F64",
             "V_RNDNE_F64", "V_FLOOR_F64", "V_FRACT_F32", "V_TRUNC_F32", "V_CEIL_F32", "V_RNDNE_F32",
             "V_FLOOR_F32", "V_EXP_F32", "V_LOG_CLAMP_F32", "V_LOG_F32", "V_RCP_CLAMP_F32",
             "V_RCP_LEGACY_F32", "V_RCP_F32", "V_RCP_IFLAG_F32", "V_RSQ_CLAMP_F32", "V_RSQ_LEGACY_F32",
             "V_RSQ_F32", "V_RCP_F64", "V_RCP_CLAMP_F64", "V_RSQ_F64", "V_RSQ_CLAMP_F64", "V_SQRT_F32",
             "V_SQRT_F64", "V_SIN_F32", "V_COS_F32", "V_NOT_B32", "V_BFREV_B32", "V_FFBH_U32",
             "V_FFBL_B32", "V_FFBH_I32", "V_FREXP_EXP_I32_F64", "V_FREXP_MANT_F64", "V_FRACT_F64",
             "V_FREXP_EXP_I32_F32", "V_FREXP_MANT_F32", "V_CLREXCP", "V_MOVRELD_B32", "V_MOVRELS_B32",
             "V_MOVRELSD_B32", "V_LOG_LEGACY_F32", "V_EXP_LEGACY_F32"],
    # VOP3-only operations (the VOP3 forms of VOPC, VOP2 and VOP1 follow the remapping).
    "VOP3": ["V_MAD_LEGACY_F32", "V_MAD_F32", "V_MAD_I32_I24", "V_MAD_U32_U24", "V_CUBEID_F32",
             "V_CUBESC_F32", "V_CUBETC_F32", "V_CUBEMA_F32", "V_BFE_U32", "V_BFE_I32", "V_BFI_B32",
             "V_FMA_F32", "V_FMA_F64", "V_LERP_U8", "V_ALIGNBIT_B32", "V_ALIGNBYTE_B32", "V_MULLIT_F32",
             "V_MIN3_F32", "V_MIN3_I32", "V_MIN3_U32", "V_MAX3_F32", "V_MAX3_I32", "V_MAX3_U32",
             "V_MED3_F32", "V_MED3_I32", "V_MED3_U32", "V_SAD_U8", "V_SAD_HI_U8", "V_SAD_U16", "V_SAD_U32",
             "V_CVT_PK_U8_F32", "V_DIV_FIXUP_F32", "V_DIV_FIXUP_F64", "V_LSHL_B64", "V_LSHR_B64",
             "V_ASHR_I64", "V_ADD_F64", "V_MUL_F64", "V_MIN_F64", "V_MAX_F64", "V_LDEXP_F64",
             "V_MUL_LO_U32", "V_MUL_HI_U32", "V_MUL_LO_I32", "V_MUL_HI_I32", "V_DIV_SCALE_F32",
             "V_DIV_SCALE_F64", "V_DIV_FMAS_F32", "V_DIV_FMAS_F64", "V_MSAD_U8", "V_QSAD_U8",
             "V_MQSAD_U8", "V_TRIG_PREOP_F64", "V_MQSAD_U32_U8", "V_MAD_U64_U32", "V_MAD_I64_I32"],
    "DS": [n for s in ("U32", "U64") for n in
           [f"DS_{o}{r}_{s}" for r in ("", "_RTN") for o in ("ADD", "SUB", "RSUB", "INC", "DEC")]]
          + [f"DS_{o}{r}_{s}" for s in ("I32", "U32", "I64", "U64", "F32", "F64") for r in ("", "_RTN")
             for o in ("MIN", "MAX")]
          + [f"DS_{o}{r}_{s}" for s in ("B32", "B64") for r in ("", "_RTN") for o in ("AND", "OR", "XOR", "MSKOR")]
          + [f"DS_{o}_{s}" for s in ("B32", "B64") for o in ("WRITE", "WRITE2", "WRITE2ST64")]
          + [f"DS_CMPST{r}_{s}" for s in ("B32", "F32", "B64", "F64") for r in ("", "_RTN")]
          + [f"DS_{o}_{s}" for s in ("B32", "B64") for o in ("WRXCHG_RTN", "WRXCHG2_RTN", "WRXCHG2ST64_RTN")]
          + [f"DS_{o}_{s}" for s in ("B32", "B64") for o in ("READ", "READ2", "READ2ST64")]
          + [f"DS_{o}_SRC2_{s}" for s in ("U32", "U64") for o in ("ADD", "SUB", "RSUB", "INC", "DEC")]
          + [f"DS_{o}_SRC2_{s}" for s in ("I32", "U32", "F32", "I64", "U64", "F64") for o in ("MIN", "MAX")]
          + [f"DS_{o}_SRC2_{s}" for s in ("B32", "B64") for o in ("AND", "OR", "XOR", "WRITE")]
          + ["DS_NOP", "DS_GWS_SEMA_RELEASE_ALL", "DS_GWS_INIT", "DS_GWS_SEMA_V", "DS_GWS_SEMA_BR",
             "DS_GWS_SEMA_P", "DS_GWS_BARRIER", "DS_WRITE_B8", "DS_WRITE_B16", "DS_WRAP_RTN_B32",
             "DS_SWIZZLE_B32", "DS_READ_I8", "DS_READ_U8", "DS_READ_I16", "DS_READ_U16", "DS_CONSUME",
             "DS_APPEND", "DS_ORDERED_COUNT", "DS_CONDXCHG32_RTN_B64", "DS_WRITE_B96", "DS_WRITE_B128",
             "DS_READ_B96", "DS_READ_B128"],
    "MUBUF": [f"BUFFER_{k}_FORMAT_{c}" for k in ("LOAD", "STORE") for c in ("X", "XY", "XYZ", "XYZW")]
             + ["BUFFER_LOAD_UBYTE", "BUFFER_LOAD_SBYTE", "BUFFER_LOAD_USHORT", "BUFFER_LOAD_SSHORT",
                "BUFFER_LOAD_DWORD", "BUFFER_LOAD_DWORDX2", "BUFFER_LOAD_DWORDX4", "BUFFER_LOAD_DWORDX3",
                "BUFFER_STORE_BYTE", "BUFFER_STORE_SHORT", "BUFFER_STORE_DWORD", "BUFFER_STORE_DWORDX2",
                "BUFFER_STORE_DWORDX4", "BUFFER_STORE_DWORDX3"]
             + [f"BUFFER_ATOMIC_{o}{x}" for x in ("", "_X2") for o in
                ("SWAP", "CMPSWAP", "ADD", "SUB", "SMIN", "UMIN", "SMAX", "UMAX", "AND", "OR", "XOR", "INC",
                 "DEC", "FCMPSWAP", "FMIN", "FMAX")]
             + ["BUFFER_WBINVL1_SC", "BUFFER_WBINVL1"],
    "MTBUF": [f"TBUFFER_{k}_FORMAT_{c}" for k in ("LOAD", "STORE") for c in ("X", "XY", "XYZ", "XYZW")],
    "MIMG": ["IMAGE_LOAD", "IMAGE_LOAD_MIP", "IMAGE_LOAD_PCK", "IMAGE_LOAD_PCK_SGN", "IMAGE_LOAD_MIP_PCK",
             "IMAGE_LOAD_MIP_PCK_SGN", "IMAGE_STORE", "IMAGE_STORE_MIP", "IMAGE_STORE_PCK",
             "IMAGE_STORE_MIP_PCK", "IMAGE_GET_RESINFO", "IMAGE_GET_LOD"]
            + [f"IMAGE_ATOMIC_{o}" for o in ("SWAP", "CMPSWAP", "ADD", "SUB", "SMIN", "UMIN", "SMAX", "UMAX",
                                             "AND", "OR", "XOR", "INC", "DEC", "FCMPSWAP", "FMIN", "FMAX")]
            + [f"IMAGE_SAMPLE{c}{m}{o}" for o in ("", "_O") for c in ("", "_C")
               for m in ("", "_CL", "_D", "_D_CL", "_L", "_B", "_B_CL", "_LZ", "_CD", "_CD_CL")]
            + [f"IMAGE_GATHER4{c}{m}{o}" for o in ("", "_O") for c in ("", "_C")
               for m in ("", "_CL", "_L", "_B", "_B_CL", "_LZ")],
    "EXP": ["EXP"],
}

# The assembler's name where it differs from ours: (mnemonic, -mcpu).
LLVM_NAME = {
    "V_QSAD_U8": ("v_qsad_pk_u16_u8", "bonaire"),
    "V_MQSAD_U8": ("v_mqsad_pk_u16_u8", "bonaire"),
    # Removed by GFX7 but kept at its GFX6 number.
    "BUFFER_WBINVL1_SC": ("buffer_wbinvl1_sc", "tahiti"),
}

# GFX7 operations the assembler does not know at all: (encoding, op, why).
UNASSEMBLED = {
    "S_GETREG_REGRD_B32": ("SOPK", 20, "debug-only register read"),
    "S_MOV_REGRD_B32": ("SOP1", 51, "debug-only register read"),
    "S_MOV_FED_B32": ("SOP1", 53, "error-injection move"),
    "V_MOV_FED_B32": ("VOP1", 9, "error-injection move"),
    "DS_CONDXCHG32_RTN_B128": ("DS", 253, "128-bit conditional exchange"),
}

# Operations newer than GFX7, at the slots the console's compiler uses: (encoding, op, mcpu to check
# with, the op number that generation's assembler must give, its encoding there).
def later(enc, first, names, mcpu, native=None):
    out = {}
    for i, n in enumerate(names):
        if n is None:
            continue
        op = first + i
        out[n] = (enc, op, mcpu, op if native is None else native + i)
    return out


LATER = {}
LATER.update(later("VOPC", 137, cmp_family("V_CMP", "I16", CMP16), "gfx1010"))
LATER.update(later("VOPC", 169, cmp_family("V_CMP", "U16", CMP16), "gfx1010"))
LATER.update(later("VOPC", 200, cmp_family("V_CMP", "F16", ["F", "LT", "EQ", "LE", "GT", "LG", "GE", "O"]), "gfx1010"))
LATER.update(later("VOP2", 50, ["V_ADD_F16", "V_SUB_F16", "V_SUBREV_F16", "V_MUL_F16", None, None, None,
                                "V_MAX_F16", "V_MIN_F16", "V_LDEXP_F16"], "gfx1010"))
LATER.update(later("VOP1", 84, ["V_RCP_F16", "V_SQRT_F16"], "gfx1010"))
for _n, _op in (("V_ADD_NC_U16", 771), ("V_LSHRREV_B16", 775), ("V_ASHRREV_I16", 776), ("V_ADD_NC_I16", 781),
                ("V_SUB_NC_I16", 782), ("V_SUB_CO_U32", 784), ("V_LSHLREV_B16", 788), ("V_MAD_F16", 833),
                ("V_LSHL_ADD_U32", 838), ("V_ADD_LSHL_U32", 839), ("V_MIN3_F16", 849), ("V_MAX3_F16", 852),
                ("V_MED3_F16", 855), ("V_MAD_I16", 862), ("V_ADD3_U32", 877), ("V_LSHL_OR_B32", 879),
                ("V_AND_OR_B32", 881), ("V_OR3_B32", 882)):
    LATER[_n] = ("VOP3", _op, "gfx1010", _op)
LATER.update(later("VOP3P", 0, ["V_PK_MAD_I16", "V_PK_MUL_LO_U16", "V_PK_ADD_I16", "V_PK_SUB_I16",
                                "V_PK_LSHLREV_B16", "V_PK_LSHRREV_B16", "V_PK_ASHRREV_I16", "V_PK_MAX_I16",
                                "V_PK_MIN_I16", "V_PK_MAD_U16", "V_PK_ADD_U16", "V_PK_SUB_U16", "V_PK_MAX_U16",
                                "V_PK_MIN_U16", "V_PK_FMA_F16", "V_PK_ADD_F16", "V_PK_MUL_F16", "V_PK_MIN_F16",
                                "V_PK_MAX_F16"], "gfx900", 0x380))
LATER.update(later("VOP3P", 32, ["V_MAD_MIX_F32", "V_MAD_MIXLO_F16", "V_MAD_MIXHI_F16"], "gfx900", 0x3A0))

# Operand shapes tried, in order, per encoding; "{s}" is the suffix that keeps a VOP operation in its
# 32-bit encoding.
V = ["v0", "v[0:1]", "v[0:2]", "v[0:3]"]
SHAPES = {
    "SOP2": ["s0, s1, s2", "s[0:1], s[2:3], s[4:5]", "s[0:1], s[2:3], s4", "s0, s[2:3], s4",
             "s[0:1], s2, s3", "s[0:1], s[2:3]"],
    "SOPK": ["s0, 0x1", "s[0:1], 4", "s0, hwreg(HW_REG_MODE)", "hwreg(HW_REG_MODE), s0",
             "hwreg(HW_REG_MODE), 0x1"],
    "SOP1": ["s0, s1", "s[0:1], s[2:3]", "s0, s[2:3]", "s[0:1]", "s0", "s[0:1], s2"],
    "SOPC": ["s0, s1", "s[0:1], s2"],
    "SOPP": ["", "0x1", "0"],
    "SMRD": [f"{d}, {b}, 0x1" for b in ("s[2:3]", "s[4:7]") for d in ("s0", "s[0:1]", "s[0:3]", "s[0:7]", "s[0:15]")]
            + ["s[0:1]", ""],
    "VINTRP": ["v0, v1, attr0.x", "v0, p10, attr0.x"],
    "VOPC": ["vcc, v1, v2", "vcc, v[2:3], v[4:5]", "vcc, v[2:3], v4", "vcc_lo, v1, v2"],
    "VOP1": [f"{d}, {s}" for d in ("v0", "v[0:1]") for s in ("v1", "v[2:3]")] + ["s0, v1", ""],
    "VOP2": ["v0, v1, v2", "s0, v1, s2", "v0, s1, 0", "v0, vcc, v1, v2", "v0, vcc, v1, v2, vcc",
             "v0, v1, v2, vcc", "v0, v1, 0x41200000, v2", "v0, v1, v2, 0x41200000"],
    "VOP3": ["v0, v1, v2, v3", "v[0:1], v[2:3], v[4:5], v[6:7]", "v[0:1], v[2:3], v4", "v[0:1], v[2:3], v[4:5]",
             "v0, v1, v2", "v[0:1], v[2:3], v4, v[6:7]", "v0, vcc, v1, v2, v3",
             "v[0:1], vcc, v[2:3], v[4:5], v[6:7]", "v[0:1], s[2:3], v2, v3, v[4:5]",
             "v[0:3], v[4:5], v6, v[8:11]", "v0, vcc_lo, v1, v2", "v0, s0, v1, v2"],
    "DS": [f"{d}{a}{x}{sfx}".lstrip(", ")
           for sfx in ("", " offset0:1 offset1:2", " gds", " offset:0 gds")
           for d in ("", "v0", "v[0:1]", "v[0:2]", "v[0:3]") for a in ("", ", v1")
           for x in ("", ", v2", ", v2, v3", ", v[2:3]", ", v[2:3], v[4:5]", ", v[2:4]", ", v[2:4], v[5:7]",
                     ", v[2:5]", ", v[2:5], v[6:9]")],
    "MUBUF": [f"{d}, off, s[0:3], 0" for d in V] + [""],
    "MTBUF": [f"{d}, off, s[0:3], 0 format:[BUF_DATA_FORMAT_32,BUF_NUM_FORMAT_FLOAT]" for d in V],
    "MIMG": [f"{d}, {a}, s[0:7]{smp} dmask:0x{m:x}{g}" for m, d in ((1, "v0"), (3, "v[0:1]"), (0xF, "v[0:3]"), (1, "v[0:3]"))
             for a in ("v1", "v[0:1]", "v[0:3]", "v[0:7]") for smp in ("", ", s[8:11]") for g in ("", " glc")],
    "EXP": ["mrt0 v0, v1, v2, v3"],
    "VOP3P": ["v0, v1, v2", "v0, v1, v2, v3"],
}


def op_field(enc, w0, w1, native):
    """The op number of encoding `enc` in the dwords; `native` reads the later generations' layouts."""
    if enc == "VOP3":
        return (w0 >> 16) & 0x3FF if native else (w0 >> 17) & 0x1FF
    if enc == "VOP3P":
        return (w0 >> 16) & 0x3FF if native else (w0 >> 16) & 0x7F
    fields = {"SOP2": (23, 7), "SOPK": (23, 5), "SOP1": (8, 8), "SOPC": (16, 7), "SOPP": (16, 7),
              "SMRD": (22, 5), "VINTRP": (16, 2), "VOPC": (17, 8), "VOP1": (9, 8), "VOP2": (25, 6),
              "DS": (18, 8), "MUBUF": (18, 7), "MTBUF": (16, 3), "MIMG": (18, 7), "EXP": (0, 0)}
    shift, width = fields[enc]
    return (w0 >> shift) & ((1 << width) - 1)


def encoding_of(w):
    """The encoding recognised from a first dword, as the decoder recognises it (GFX7 layouts)."""
    if (w & 0xFF800000) == 0xBF000000:
        return "SOPC"
    if (w & 0xFE800000) == 0xBE800000:
        return {0xBE800000: "SOP1", 0xBF800000: "SOPP"}[w & 0xFF800000]
    if (w & 0xFC000000) == 0x7C000000:
        return {0x7C000000: "VOPC", 0x7E000000: "VOP1"}[w & 0xFE000000]
    top6 = w & 0xFC000000
    if top6 == 0xE0000000:
        return "MUBUF"
    if top6 == 0xF0000000:
        return "MIMG"
    if w > 0xE0000000:
        return {0xE8000000: "MTBUF", 0xF8000000: "EXP"}.get(top6) if (w & 0xEC000000) == 0xE8000000 else None
    if top6 == 0xD0000000:
        return "VOP3"
    if top6 == 0xD8000000:
        return "DS"
    if w > 0xD0000000:
        return None
    if (w & 0xF8000000) == 0xC8000000:
        return {0xC8000000: "VINTRP", 0xCC000000: "VOP3P"}[top6]
    if (w & 0xF8000000) == 0xC0000000:
        return "SMRD"
    if (w & 0xF0000000) == 0xB0000000:
        return "SOPK"
    if (w & 0xC0000000) == 0x80000000:
        return "SOP2"
    return None if w & 0x80000000 else "VOP2"


ENCODING_LINE = re.compile(r"^\s*(\S+).*; encoding: \[([^\]]*)\]")


def assemble(enc, names, mcpu, native=False):
    """Assembles each mnemonic of `names` (ours: the assembler's) in the operand shapes of `enc`, in one
    run of the assembler, and returns the op field of the first accepted shape per name."""
    lines = []
    for ours, theirs in names.items():
        # The suffix keeps a VOP operation in its 32-bit encoding.
        for mnem in ([theirs + "_e32", theirs] if enc in ("VOPC", "VOP1", "VOP2") else [theirs]):
            lines += [f"{mnem} {shape}".rstrip() for shape in SHAPES[enc]]
    run = subprocess.run(["llvm-mc", "-arch=amdgcn", f"-mcpu={mcpu}", "-show-encoding"],
                         input="\n".join(lines) + "\n", capture_output=True, text=True, check=False)
    back = {}
    for ours, theirs in names.items():
        back.setdefault(theirs, ours)
        back.setdefault(theirs + "_e32", ours)
    found = {}
    for out in run.stdout.splitlines():
        m = ENCODING_LINE.match(out)
        if not m or m.group(1) not in back or back[m.group(1)] in found:
            continue
        code = bytes(int(x, 16) for x in m.group(2).split(","))
        w0 = int.from_bytes(code[0:4], "little")
        w1 = int.from_bytes(code[4:8], "little") if len(code) >= 8 else 0
        # Later generations hold VOP3P in a VOP3 op range; GFX7's recogniser does not apply there.
        if native or encoding_of(w0) == enc:
            found[back[m.group(1)]] = op_field(enc, w0, w1, native)
    return found


def run_assembler():
    """Step 1: the op numbers from the assembler, as the lines of gfx7_opcodes.txt."""
    if shutil.which("llvm-mc") is None:
        sys.exit("gcn_opcodes: llvm-mc is needed for --assemble (run it through tools/env)")
    rows = []
    failures = []
    for enc, names in GFX7.items():
        by_cpu = {}
        for name in names:
            llvm_name, mcpu = LLVM_NAME.get(name, (None, "bonaire"))
            by_cpu.setdefault(mcpu, {})[name] = llvm_name or name.lower()
        for mcpu, batch in by_cpu.items():
            got = assemble(enc, batch, mcpu)
            for name, theirs in batch.items():
                if name not in got:
                    failures.append(f"{enc} {name}")
                    continue
                src = f"llvm-mc:{mcpu}" + (f":{theirs}" if theirs != name.lower() else "")
                rows.append((enc, got[name], name, src))
    for name, (enc, op, why) in UNASSEMBLED.items():
        rows.append((enc, op, name, f"fixed:unknown-to-llvm-mc:{why.replace(' ', '-')}"))
    later_batches = {}
    for name, (enc, op, mcpu, native) in LATER.items():
        later_batches.setdefault((enc, mcpu), {})[name] = name.lower()
    for (enc, mcpu), batch in later_batches.items():
        got = assemble(enc, batch, mcpu, native=True)
        for name in batch:
            _, op, _, native = LATER[name]
            if got.get(name) == native:
                rows.append((enc, op, name, f"later:checked-with-llvm-mc:{mcpu}"))
            else:
                rows.append((enc, op, name, f"later:unchecked:{mcpu}-gives-{got.get(name)}"))
    if failures:
        sys.exit("gcn_opcodes: the assembler gave no op number for:\n  " + "\n  ".join(failures))
    order = list(ENCODINGS)
    rows.sort(key=lambda r: (order.index(r[0]), r[1]))
    out = ["# GCN op numbers per encoding: encoding, op, mnemonic, where the number comes from",
           "# (llvm-mc:<cpu>[:<its name>]; fixed:unknown-to-llvm-mc; later: an operation newer than",
           "# GFX7 at its fixed slot, checked against that generation's assembler where it has one).",
           "# Written by tools/gcn_opcodes/gcn_opcodes.py --assemble; do not edit."]
    out += [f"{enc} {op} {name} {src}" for enc, op, name, src in rows]
    return "\n".join(out) + "\n"


def read_opcodes(text):
    rows = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        enc, op, name = line.split()[:3]
        rows.append((enc, int(op), name))
    return rows


# ---------------------------------------------------------------------------
# Step 2: the format rows.

CLASSES = {
    0: ["V_MOV_FED_B32", "V_CLREXCP", "S_RFE_B64", "S_MOV_FED_B32", "S_SETHALT", "S_TRAP", "S_CBRANCH_CDBGSYS",
        "S_CBRANCH_CDBGUSER", "S_CBRANCH_CDBGSYS_OR_USER", "S_CBRANCH_CDBGSYS_AND_USER", "V_QSAD_U8",
        "V_MQSAD_U8", "DS_WRITE_B96", "DS_WRITE_B128", "DS_CONDXCHG32_RTN_B128", "DS_READ_B96", "DS_READ_B128"],
    1: ["S_ADD_U32", "S_SUB_U32", "S_ADD_I32", "S_SUB_I32", "S_ADDC_U32", "S_SUBB_U32", "S_MUL_I32",
        "S_ADDK_I32", "S_MULK_I32"],
    2: ["S_ABSDIFF_I32", "S_ABS_I32"],
    3: ["S_MOVK_I32", "S_CMOVK_I32", "S_MOV_B32", "S_MOV_B64", "S_CMOV_B32", "S_CMOV_B64"],
    4: ["S_MOVRELS_B32", "S_MOVRELS_B64", "S_MOVRELD_B32", "S_MOVRELD_B64"],
    5: ["S_MIN_I32", "S_MIN_U32", "S_MAX_I32", "S_MAX_U32", "re:S_CMPK_.*", "re:S_CMP_.*", "S_BITCMP0_B32",
        "S_BITCMP1_B32", "S_BITCMP0_B64", "S_BITCMP1_B64"],
    6: ["S_CSELECT_B32", "S_CSELECT_B64"],
    7: ["re:S_(AND|OR|XOR|ANDN2|ORN2|NAND|NOR|XNOR)_B(32|64)", "S_NOT_B32", "S_NOT_B64"],
    8: ["re:S_(LSHL|LSHR)_B(32|64)", "S_ASHR_I32", "S_ASHR_I64", "re:S_(BREV|BCNT0|BCNT1|FF0|FF1|FLBIT|BITSET0|BITSET1)_.*"],
    9: ["S_BFM_B32", "S_BFM_B64", "S_BFE_U32", "S_BFE_I32", "S_BFE_U64", "S_BFE_I64"],
    10: ["S_SEXT_I32_I8", "S_SEXT_I32_I16"],
    11: ["re:S_.*_SAVEEXEC_B64"],
    12: ["S_WQM_B32", "S_WQM_B64", "S_QUADMASK_B32", "S_QUADMASK_B64"],
    13: ["V_MOV_B32"],
    14: ["V_MOVRELD_B32", "V_MOVRELS_B32", "V_MOVRELSD_B32"],
    15: ["V_READLANE_B32", "V_WRITELANE_B32", "V_READFIRSTLANE_B32"],
    16: ["V_AND_B32", "V_OR_B32", "V_XOR_B32", "V_NOT_B32", "V_BFI_B32"],
    17: ["V_LSHR_B32", "V_LSHRREV_B32", "V_ASHR_I32", "V_ASHRREV_I32", "V_LSHL_B32", "V_LSHLREV_B32", "V_BFM_B32",
         "V_BFREV_B32", "V_FFBH_U32", "V_FFBL_B32", "V_FFBH_I32", "V_BFE_U32", "V_BFE_I32", "V_ALIGNBIT_B32",
         "V_ALIGNBYTE_B32"],
    18: ["V_CNDMASK_B32", "V_BCNT_U32_B32", "V_MBCNT_LO_U32_B32", "V_MBCNT_HI_U32_B32"],
    19: ["V_LSHL_B64", "V_LSHR_B64", "V_ASHR_I64"],
    20: ["V_ADD_F16", "V_SUB_F16", "V_SUBREV_F16", "V_MUL_F16", "V_MAX_F16", "V_MIN_F16", "V_LDEXP_F16",
         "V_MAD_F16", "V_MIN3_F16", "V_MAX3_F16", "V_MED3_F16", "V_PK_FMA_F16", "V_PK_ADD_F16", "V_PK_MUL_F16",
         "V_PK_MIN_F16", "V_PK_MAX_F16"],
    21: ["V_ADD_F32", "V_SUB_F32", "V_SUBREV_F32", "V_MAC_LEGACY_F32", "V_MUL_LEGACY_F32", "V_MUL_F32",
         "V_MIN_LEGACY_F32", "V_MAX_LEGACY_F32", "V_MIN_F32", "V_MAX_F32", "V_MAC_F32", "V_MADMK_F32",
         "V_MADAK_F32", "V_MAD_LEGACY_F32", "V_MAD_F32", "V_FMA_F32", "V_MIN3_F32", "V_MAX3_F32", "V_MED3_F32",
         "V_MAD_MIX_F32", "V_MAD_MIXLO_F16", "V_MAD_MIXHI_F16"],
    22: ["V_FRACT_F32", "V_TRUNC_F32", "V_CEIL_F32", "V_RNDNE_F32", "V_FLOOR_F32"],
    23: ["V_LDEXP_F32", "V_FREXP_EXP_I32_F32", "V_FREXP_MANT_F32"],
    24: ["V_RCP_F16", "V_SQRT_F16"],
    25: ["V_EXP_F32", "V_LOG_CLAMP_F32", "V_LOG_F32", "V_RCP_CLAMP_F32", "V_RCP_LEGACY_F32", "V_RCP_F32",
         "V_RCP_IFLAG_F32", "V_RSQ_CLAMP_F32", "V_RSQ_LEGACY_F32", "V_RSQ_F32", "V_SQRT_F32", "V_SIN_F32",
         "V_COS_F32", "V_DIV_FIXUP_F32", "V_DIV_SCALE_F32", "V_DIV_FMAS_F32"],
    26: ["re:V_CMP_.*_F16"],
    27: ["re:V_CMPS?X?_.*_F32"],
    28: ["V_FMA_F64", "V_ADD_F64", "V_MUL_F64", "V_MIN_F64", "V_MAX_F64"],
    29: ["V_TRUNC_F64", "V_CEIL_F64", "V_RNDNE_F64", "V_FLOOR_F64", "V_FRACT_F64"],
    30: ["V_FREXP_EXP_I32_F64", "V_FREXP_MANT_F64", "V_LDEXP_F64"],
    31: ["V_RCP_F64", "V_RCP_CLAMP_F64", "V_RSQ_F64", "V_RSQ_CLAMP_F64", "V_SQRT_F64", "V_DIV_FIXUP_F64",
         "V_DIV_SCALE_F64", "V_DIV_FMAS_F64", "V_TRIG_PREOP_F64"],
    32: ["re:V_CMPS?X?_.*_F64"],
    33: ["re:V_PK_.*_[IU]16", "re:V_PK_.*_B16", "V_ADD_NC_U16", "V_LSHRREV_B16", "V_ASHRREV_I16", "V_ADD_NC_I16",
         "V_SUB_NC_I16", "V_LSHLREV_B16", "V_MAD_I16"],
    34: ["V_MUL_I32_I24", "V_MUL_HI_I32_I24", "V_MUL_U32_U24", "V_MUL_HI_U32_U24", "V_MIN_I32", "V_MAX_I32",
         "V_MIN_U32", "V_MAX_U32", "V_ADD_I32", "V_SUB_I32", "V_SUBREV_I32", "V_ADDC_U32", "V_SUBB_U32",
         "V_SUBBREV_U32", "V_MAD_I32_I24", "V_MAD_U32_U24", "V_MIN3_I32", "V_MIN3_U32", "V_MAX3_I32", "V_MAX3_U32",
         "V_MED3_I32", "V_MED3_U32", "V_MUL_LO_U32", "V_MUL_HI_U32", "V_MUL_LO_I32", "V_MUL_HI_I32",
         "V_SUB_CO_U32", "V_LSHL_ADD_U32", "V_ADD_LSHL_U32", "V_ADD3_U32", "V_LSHL_OR_B32", "V_AND_OR_B32",
         "V_OR3_B32"],
    35: ["V_MAD_U64_U32", "V_MAD_I64_I32"],
    36: ["re:V_CMP_.*_[IU]16"],
    37: ["re:V_CMPX?_.*_[IU]32"],
    38: ["re:V_CMPX?_.*_[IU]64"],
    39: ["V_CVT_PKACCUM_U8_F32", "V_CVT_PKNORM_I16_F32", "V_CVT_PKNORM_U16_F32", "V_CVT_PKRTZ_F16_F32",
         "V_CVT_PK_U16_U32", "V_CVT_PK_I16_I32", "V_CVT_PK_U8_F32", "vop1:V_CVT_.*"],
    40: ["V_CUBEID_F32", "V_CUBESC_F32", "V_CUBETC_F32", "V_CUBEMA_F32", "V_MULLIT_F32"],
    41: ["V_LERP_U8", "V_SAD_U8", "V_SAD_HI_U8", "V_SAD_U16", "V_SAD_U32", "V_MSAD_U8", "V_MQSAD_U32_U8"],
    42: ["V_NOP"],
    43: ["S_CBRANCH_G_FORK", "S_CBRANCH_I_FORK", "S_GETREG_B32", "S_GETPC_B64", "S_SETPC_B64", "S_SWAPPC_B64",
         "S_CBRANCH_JOIN", "S_SETVSKIP", "S_ENDPGM", "S_BRANCH", "S_CBRANCH_SCC0", "S_CBRANCH_SCC1",
         "S_CBRANCH_VCCZ", "S_CBRANCH_VCCNZ", "S_CBRANCH_EXECZ", "S_CBRANCH_EXECNZ", "S_SENDMSG", "S_SENDMSGHALT"],
    44: ["S_BARRIER", "S_WAITCNT", "S_SLEEP", "S_SETPRIO", "DS_GWS_BARRIER"],
    45: ["S_NOP"],
    46: ["S_ICACHE_INV"],
    48: ["S_SETREG_B32", "S_SETREG_IMM32_B32"],
    50: ["re:S_(BUFFER_)?LOAD_DWORD.*"],
    51: ["S_MEMTIME", "S_DCACHE_INV", "SMRD_29"],
    52: ["re:BUFFER_LOAD_(UBYTE|SBYTE|USHORT|SSHORT|DWORD.*)", "re:BUFFER_STORE_(BYTE|SHORT|DWORD.*)"],
    53: ["re:T?BUFFER_(LOAD|STORE)_FORMAT_.*"],
    54: ["re:BUFFER_ATOMIC_.*"],
    55: ["re:IMAGE_(LOAD|STORE|ATOMIC).*"],
    56: ["re:IMAGE_(SAMPLE|GATHER4).*"],
    57: ["IMAGE_GET_RESINFO", "IMAGE_GET_LOD"],
    58: ["BUFFER_WBINVL1_SC", "BUFFER_WBINVL1"],
    59: ["re:DS_READ2?(ST64)?_B(32|64)", "DS_READ_I8", "DS_READ_U8", "DS_READ_I16", "DS_READ_U16"],
    60: ["re:DS_WRITE2?(ST64)?_B(32|64)", "DS_WRITE_B8", "DS_WRITE_B16", "DS_WRITE_SRC2_B32", "DS_WRITE_SRC2_B64"],
    61: ["re:DS_WRXCHG.*"],
    62: ["DS_CONDXCHG32_RTN_B64"],
    63: ["DS_WRAP_RTN_B32"],
    64: ["re:DS_(ADD|SUB|RSUB|INC|DEC)_(RTN_|SRC2_)?U32"],
    65: ["re:DS_(ADD|SUB|RSUB|INC|DEC)_(RTN_|SRC2_)?U64"],
    66: ["re:DS_(MIN|MAX)_(RTN_|SRC2_)?[IUF]32"],
    67: ["re:DS_(MIN|MAX)_(RTN_|SRC2_)?[IUF]64"],
    68: ["re:DS_CMPST_(RTN_)?[BF]32"],
    69: ["re:DS_CMPST_(RTN_)?[BF]64"],
    70: ["re:DS_(AND|OR|XOR|MSKOR)_(RTN_|SRC2_)?B32"],
    71: ["re:DS_(AND|OR|XOR|MSKOR)_(RTN_|SRC2_)?B64"],
    72: ["DS_CONSUME", "DS_APPEND"],
    73: ["DS_SWIZZLE_B32"],
    74: ["DS_NOP"],
    75: ["DS_GWS_SEMA_RELEASE_ALL", "DS_GWS_INIT", "DS_GWS_SEMA_V", "DS_GWS_SEMA_BR", "DS_GWS_SEMA_P"],
    76: ["DS_ORDERED_COUNT"],
    77: ["V_INTERP_P1_F32", "V_INTERP_P2_F32", "V_INTERP_MOV_F32"],
    78: ["EXP"],
    79: ["S_INCPERFLEVEL", "S_DECPERFLEVEL", "S_TTRACEDATA"],
}

CATEGORY_OF_ENCODING = {
    "VOP2": "VectorALU", "VOPC": "VectorALU", "VOP1": "VectorALU", "VOP3": "VectorALU", "VOP3P": "VectorALU",
    "SOP2": "ScalarALU", "SOPK": "ScalarALU", "SOP1": "ScalarALU", "SOPC": "ScalarALU", "SOPP": "FlowControl",
    "SMRD": "ScalarMemory", "VINTRP": "VectorInterpolation", "DS": "DataShare", "MUBUF": "VectorMemory",
    "MTBUF": "VectorMemory", "MIMG": "VectorMemory", "EXP": "Export",
}
CATEGORY_OVERRIDE = {
    "V_MOV_FED_B32": "Undefined", "V_CLREXCP": "Undefined", "V_QSAD_U8": "Undefined", "V_MQSAD_U8": "Undefined",
    "S_CBRANCH_G_FORK": "FlowControl", "S_CBRANCH_I_FORK": "FlowControl", "S_GETREG_B32": "FlowControl",
    "S_SETREG_B32": "FlowControl", "S_SETREG_IMM32_B32": "FlowControl", "S_GETPC_B64": "FlowControl",
    "S_SETPC_B64": "FlowControl", "S_SWAPPC_B64": "FlowControl", "S_CBRANCH_JOIN": "FlowControl",
    "S_RFE_B64": "Undefined", "S_MOV_FED_B32": "Undefined", "S_SETVSKIP": "FlowControl", "S_SETHALT": "Undefined",
    "S_CBRANCH_CDBGSYS": "Undefined", "S_CBRANCH_CDBGUSER": "Undefined", "S_CBRANCH_CDBGSYS_OR_USER": "Undefined",
    "S_CBRANCH_CDBGSYS_AND_USER": "Undefined", "S_INCPERFLEVEL": "DebugProfile", "S_DECPERFLEVEL": "DebugProfile",
    "S_TTRACEDATA": "DebugProfile", "DS_GWS_BARRIER": "FlowControl", "DS_WRITE_B96": "Undefined",
    "DS_WRITE_B128": "Undefined", "DS_CONDXCHG32_RTN_B128": "Undefined", "DS_READ_B96": "Undefined",
    "DS_READ_B128": "Undefined",
}

SOURCES_OF_ENCODING = {"VOP2": 2, "VOPC": 2, "VOP1": 1, "SOP2": 2, "SOPK": 0, "SOP1": 1, "SOPC": 2, "SOPP": 0,
                       "SMRD": 1, "VINTRP": 1, "VOP3P": 2, "DS": 3, "MUBUF": 4, "MTBUF": 4, "MIMG": 4, "EXP": 4}
SOURCES_OVERRIDE = {"V_NOP": 0, "V_CLREXCP": 0, "S_GETPC_B64": 0, "S_MEMTIME": 0, "V_PK_MAD_I16": 3,
                    "V_PK_MAD_U16": 3, "V_PK_FMA_F16": 3, "V_MAD_MIX_F32": 3, "V_MAD_MIXLO_F16": 3,
                    "V_MAD_MIXHI_F16": 3}
VOP3_THREE_SOURCE_VOP2 = {"V_CNDMASK_B32", "V_MADMK_F32", "V_MADAK_F32", "V_ADD_I32", "V_SUB_I32", "V_SUBREV_I32",
                          "V_ADDC_U32", "V_SUBB_U32", "V_SUBBREV_U32"}
VOP3_TWO_SOURCE_ONLY = {"V_ADD_F64", "V_MUL_F64", "V_MIN_F64", "V_MAX_F64", "V_LDEXP_F64", "V_TRIG_PREOP_F64",
                        "V_LSHL_B64", "V_LSHR_B64", "V_ASHR_I64", "V_MUL_LO_U32", "V_MUL_HI_U32", "V_MUL_LO_I32",
                        "V_MUL_HI_I32", "V_SUB_CO_U32", "V_ADD_NC_U16", "V_ADD_NC_I16", "V_SUB_NC_I16",
                        "V_LSHLREV_B16", "V_LSHRREV_B16", "V_ASHRREV_I16"}
VOP3_CLASS_25 = {"V_CVT_F32_I32", "V_CVT_F32_U32", "V_CVT_U32_F32", "V_CVT_I32_F32"}

TOKENS = {"F16": "Float16", "F32": "Float32", "F64": "Float64", "U16": "Unsigned16", "B16": "Unsigned16",
          "I16": "Signed16", "U32": "Unsigned32", "B32": "Unsigned32", "U8": "Unsigned32", "I32": "Signed32",
          "I8": "Signed32", "U64": "Unsigned64", "B64": "Unsigned64", "I64": "Signed64"}
TYPE_EXCEPTIONS = {
    "V_CVT_PKNORM_I16_F32": ("Float32", "Signed32"), "V_CVT_PKNORM_U16_F32": ("Float32", "Unsigned32"),
    "V_CVT_PKRTZ_F16_F32": ("Float32", "Unsigned32"), "V_CVT_PK_U16_U32": ("Unsigned32", "Unsigned32"),
    "V_CVT_PK_I16_I32": ("Signed32", "Signed32"), "V_CVT_OFF_F32_I4": ("Signed32", "Float32"),
    "V_CVT_F32_UBYTE0": ("Unsigned32", "Float32"), "V_CVT_F32_UBYTE1": ("Unsigned32", "Float32"),
    "V_CVT_F32_UBYTE2": ("Unsigned32", "Float32"), "V_CVT_F32_UBYTE3": ("Unsigned32", "Float32"),
    "S_SEXT_I32_I16": ("Signed32", "Signed32"), "V_PK_ASHRREV_I16": ("Signed16", "Unsigned16"),
    "V_MAD_MIXLO_F16": ("Float32", "Float32"), "V_MAD_MIXHI_F16": ("Float32", "Float32"),
    "V_SAD_U16": ("Unsigned32", "Unsigned32"), "DS_WRITE_B16": ("Unsigned32", "Unsigned32"),
    "DS_READ_U16": ("Unsigned32", "Unsigned32"), "DS_READ_I16": ("Signed32", "Signed32"),
    "S_LOAD_DWORD": ("Unsigned32", "Unsigned32"), "S_BUFFER_LOAD_DWORD": ("Float32", "Float32"),
    "S_MEMTIME": ("Any", "Unsigned64"), "V_NOP": ("Any", "Any"), "DS_WRITE_B8": ("Unsigned32", "Unsigned32"),
    "DS_CONSUME": ("Unsigned32", "Unsigned32"), "DS_APPEND": ("Unsigned32", "Unsigned32"),
    "DS_ORDERED_COUNT": ("Unsigned32", "Unsigned32"), "EXP": ("Float32", "Any"),
    "IMAGE_GET_RESINFO": ("Unsigned32", "Unsigned32"), "IMAGE_ATOMIC_SMIN": ("Signed32", "Signed32"),
    "IMAGE_ATOMIC_SMAX": ("Signed32", "Signed32"), "IMAGE_GET_LOD": ("Float32", "Float32"),
}
TYPE_PATTERNS = [
    (r"S_LOAD_DWORDX\d+", ("Unsigned32", "Unsigned32")),
    (r"S_BUFFER_LOAD_DWORDX\d+", ("Float32", "Float32")),
    (r"T?BUFFER_(LOAD|STORE)_.*", ("Unsigned32", "Float32")),
    (r"BUFFER_ATOMIC_F\w+_X2", ("Float64", "Float64")),
    (r"BUFFER_ATOMIC_F\w+", ("Float32", "Float32")),
    (r"BUFFER_ATOMIC_\w+_X2", ("Unsigned64", "Unsigned32")),
    (r"BUFFER_ATOMIC_\w+", ("Unsigned32", "Unsigned32")),
    (r"IMAGE_(LOAD|STORE|GATHER4).*", ("Unsigned32", "Float32")),
    (r"IMAGE_ATOMIC_F\w+", ("Float32", "Float32")),
    (r"IMAGE_ATOMIC_\w+", ("Unsigned32", "Unsigned32")),
    (r"IMAGE_SAMPLE.*", ("Float32", "Float32")),
]

# Rows that name an operation but are incomplete: "zero" rows are all zero ("dst1" keeps a destination count
# of 1), "typeless" rows keep class, category and counts with both types 0.
INCOMPLETE_32 = {"V_SUBREV_F16": "zero", "V_LDEXP_F16": "zero", "V_CMP_LT_U16": "zero", "V_CLREXCP": "dst1",
                 "V_LOG_LEGACY_F32": "zero", "V_EXP_LEGACY_F32": "zero", "S_CBRANCH_G_FORK": "typeless",
                 "S_CBRANCH_I_FORK": "typeless", "S_CBRANCH_JOIN": "typeless", "S_SETVSKIP": "typeless",
                 "S_GETREG_REGRD_B32": "zero", "S_MOV_REGRD_B32": "zero", "S_SETKILL": "zero",
                 "S_DCACHE_INV": "typeless", "SMRD_29": "typeless", "DS_NOP": "typeless",
                 "DS_GWS_SEMA_RELEASE_ALL": "typeless", "DS_GWS_INIT": "typeless", "DS_GWS_SEMA_V": "typeless",
                 "DS_GWS_SEMA_BR": "typeless", "DS_GWS_SEMA_P": "typeless", "DS_GWS_BARRIER": "typeless",
                 "DS_WRITE_B96": "typeless", "DS_WRITE_B128": "typeless", "DS_CONDXCHG32_RTN_B128": "typeless",
                 "DS_READ_B96": "typeless", "DS_READ_B128": "typeless", "BUFFER_WBINVL1_SC": "typeless",
                 "BUFFER_WBINVL1": "typeless", "IMAGE_SAMPLE_CD_CL": "typeless", "IMAGE_SAMPLE_C_CD": "typeless",
                 "IMAGE_SAMPLE_C_CD_CL": "typeless", "IMAGE_SAMPLE_CD_O": "typeless",
                 "IMAGE_SAMPLE_CD_CL_O": "typeless", "IMAGE_SAMPLE_C_CD_O": "typeless",
                 "IMAGE_SAMPLE_C_CD_CL_O": "typeless"}
INCOMPLETE_VOP3 = {"V_CMP_LT_U16": "zero", "V_CMP_EQ_U16": "zero", "V_CMP_LE_U16": "zero", "V_CMP_GT_U16": "zero",
                   "V_CMP_NE_U16": "zero", "V_CMP_GE_U16": "zero", "V_CLREXCP": "dst1", "V_LOG_LEGACY_F32": "zero",
                   "V_EXP_LEGACY_F32": "zero", "V_NOP": "typeless", "V_CVT_F32_UBYTE0": "typeless",
                   "V_CVT_F32_UBYTE1": "typeless", "V_CVT_F32_UBYTE2": "typeless", "V_CVT_F32_UBYTE3": "typeless",
                   "V_TRUNC_F64": "zero", "V_CEIL_F64": "zero", "V_RNDNE_F64": "zero", "V_FLOOR_F64": "zero"}


def class_of(name, enc):
    found = []
    for cls, members in CLASSES.items():
        for m in members:
            if m.startswith("re:"):
                hit = re.fullmatch(m[3:], name) is not None
            elif m.startswith("vop1:"):
                hit = enc == "VOP1" and re.fullmatch(m[5:], name) is not None
            else:
                hit = m == name
            if hit:
                found.append(cls)
                break
    assert len(found) == 1, f"{name} is in classes {found}"
    return found[0]


def types_of(name):
    if name in TYPE_EXCEPTIONS:
        return TYPE_EXCEPTIONS[name]
    for pattern, types in TYPE_PATTERNS:
        if re.fullmatch(pattern, name):
            return types
    if name.startswith("S_") and name in GFX7["SOPP"]:
        return ("Any", "Any")
    tokens = [TOKENS[t] for t in name.split("_")[1:] if t in TOKENS]
    assert tokens, f"{name} has no type token and no rule"
    return (tokens[-1], tokens[0])


def row(name, enc, form):
    """The format row of `name` in encoding `enc` ("VOP3" for a VOP3 form of a 32-bit operation)."""
    incomplete = (INCOMPLETE_VOP3 if form == "VOP3" else INCOMPLETE_32).get(name)
    if incomplete == "zero":
        return (0, "Undefined", 0, 0, "Undefined", "Undefined")
    if incomplete == "dst1":
        return (0, "Undefined", 0, 1, "Undefined", "Undefined")
    cls = class_of(name, enc)
    category = CATEGORY_OVERRIDE.get(name, CATEGORY_OF_ENCODING[enc])
    if form == "VOP3":
        if enc == "VOPC":
            srcs = 2
        elif enc == "VOP2":
            srcs = 3 if name in VOP3_THREE_SOURCE_VOP2 else 2
        elif enc == "VOP1":
            srcs = SOURCES_OVERRIDE.get(name, 1)
        else:
            srcs = 2 if name in VOP3_TWO_SOURCE_ONLY else 3
        if name in VOP3_CLASS_25:
            cls = 25
    else:
        srcs = SOURCES_OVERRIDE.get(name, SOURCES_OF_ENCODING[enc])
    src_type, dst_type = ("Undefined", "Undefined") if incomplete == "typeless" else types_of(name)
    return (cls, category, srcs, 1, src_type, dst_type)


def build_table(opcodes):
    """Flat opcodes and per-encoding rows, with the rules between them asserted."""
    names = {}
    rows = {enc: {} for enc in ENCODINGS}
    for enc, op, name in opcodes:
        assert op < ENCODINGS[enc][2], f"{name}: op {op} beyond the {enc} rows"
        flat = ENCODINGS[enc][1] + op
        assert flat not in names, f"{name} and {names.get(flat)} share flat opcode {flat}"
        names[flat] = name
        rows[enc][op] = row(name, enc, enc)
        if enc in ("VOPC", "VOP2", "VOP1"):
            vop3 = {"VOPC": 0, "VOP2": 256, "VOP1": 384}[enc] + op
            rows["VOP3"][vop3] = row(name, enc, "VOP3")
    # SMRD op 29 has a row but no name.
    rows["SMRD"][29] = row("SMRD_29", "SMRD", "SMRD")
    assert len(names) == NAMED_OPCODES, f"{len(names)} named opcodes, expected {NAMED_OPCODES}"
    assert max(names) < FLAT_OPCODES
    for enc, want in DESCRIBED_ROWS.items():
        got = sum(1 for r in rows[enc].values() if any(c not in (0, "Undefined") for c in r))
        assert got == want, f"{enc}: {got} described rows, expected {want}"
    for enc, by_op in rows.items():
        for op, r in by_op.items():
            if any(c not in (0, "Undefined") for c in r):
                assert r[3] == 1, f"{enc} {op}: destination count {r[3]}"
    # The numbers the front end relies on by value.
    by_name = {v: k for k, v in names.items()}
    for name, flat in (("S_ADD_U32", 0), ("S_MOVK_I32", 45), ("S_SETREG_IMM32_B32", 66), ("S_MOV_B32", 70),
                       ("S_CMP_EQ_I32", 121), ("S_NOP", 138), ("V_CMP_F_F32", 165), ("V_CNDMASK_B32", 413),
                       ("V_NOP", 473), ("V_INTERP_P1_F32", 1583), ("S_LOAD_DWORD", 1586), ("DS_ADD_U32", 1618),
                       ("BUFFER_LOAD_FORMAT_X", 1874), ("TBUFFER_LOAD_FORMAT_X", 1988), ("IMAGE_LOAD", 1996),
                       ("EXP", 2108), ("V_PK_MAD_I16", 2109), ("V_ADD_I32", 450), ("V_SUBBREV_U32", 455),
                       ("V_DIV_SCALE_F32", 924), ("V_DIV_SCALE_F64", 925), ("V_MAD_U64_U32", 933),
                       ("V_MAD_I64_I32", 934), ("V_ADDC_U32", 453), ("IMAGE_GATHER4_C", 2068),
                       ("IMAGE_GATHER4_C_O", 2084), ("V_MAD_LEGACY_F32", 879), ("V_READLANE_B32", 414),
                       ("V_READFIRSTLANE_B32", 475), ("V_MADMK_F32", 445), ("V_MADAK_F32", 446)):
        assert by_name.get(name) == flat, f"{name} is {by_name.get(name)}, expected {flat}"
    for name, bits in (("IMAGE_SAMPLE_C_B_CL_O", 0xC6), ("IMAGE_SAMPLE_C_LZ", 0x60), ("IMAGE_GATHER4_LZ_O", 0xA0),
                       ("IMAGE_SAMPLE_C_CD_CL", 0x54), ("IMAGE_GATHER4", 0), ("IMAGE_GET_LOD", 0)):
        assert mimg_modifier(name) == bits, name
    assert all(MIMG_MODIFIER_FIRST <= f <= MIMG_MODIFIER_LAST for f, n in names.items() if mimg_modifier(n))
    return names, rows


MIMG_SUFFIX_BITS = {"L": 0x01, "B": 0x02, "CL": 0x04, "D": 0x08, "CD": 0x10, "LZ": 0x20, "C": 0x40, "O": 0x80}
MIMG_MODIFIER_FIRST, MIMG_MODIFIER_LAST = 2029, 2107


def mimg_modifier(name):
    """The sampling modifier bits of an image operation: the OR of its name's suffixes."""
    for stem in ("IMAGE_SAMPLE", "IMAGE_GATHER4"):
        if name == stem or name.startswith(stem + "_"):
            bits = 0
            for token in name[len(stem):].split("_")[1:]:
                bits |= MIMG_SUFFIX_BITS[token]
            return bits
    return 0


def render(names, rows):
    out = ["// The GCN opcode space and instruction format table.",
           "// Generated by tools/gcn_opcodes/gcn_opcodes.py from tools/gcn_opcodes/gfx7_opcodes.txt; do not edit.",
           "//",
           "// GCN_OPCODE(name, flat opcode): every named value of the flat opcode space.",
           "// GCN_FORMAT(encoding, op, class, category, source count, destination count, source type,",
           "//            destination type): every row that is not all zero; op is the encoding's own op",
           "//            number (for VOP3 the 10-bit VOP3 op). Rows left out are all zero.",
           f"// GCN_MIMG_MODIFIER(flat opcode, bits): the non-zero sampling modifiers of flat opcodes",
           f"//            {MIMG_MODIFIER_FIRST}..{MIMG_MODIFIER_LAST} (0x01 _L, 0x02 _B, 0x04 _CL, 0x08 _D, 0x10 _CD, 0x20 _LZ, 0x40 _C, 0x80 _O).",
           "#ifdef GCN_OPCODE"]
    out += [f"GCN_OPCODE({names[f]}, {f})" for f in sorted(names)]
    out += ["#endif", "", "#ifdef GCN_FORMAT"]
    for enc in ENCODINGS:
        for op in sorted(rows[enc]):
            r = rows[enc][op]
            if any(c not in (0, "Undefined") for c in r):
                out.append(f"GCN_FORMAT({enc}, {op}, {r[0]}, {r[1]}, {r[2]}, {r[3]}, {r[4]}, {r[5]})")
    out += ["#endif", "", "#ifdef GCN_MIMG_MODIFIER"]
    for f in range(MIMG_MODIFIER_FIRST, MIMG_MODIFIER_LAST + 1):
        bits = mimg_modifier(names.get(f, ""))
        if bits:
            out.append(f"GCN_MIMG_MODIFIER({f}, 0x{bits:02X})")
    out += ["#endif", ""]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--assemble", action="store_true", help="take the op numbers from llvm-mc again")
    parser.add_argument("--check", action="store_true", help="compare instead of writing")
    args = parser.parse_args()

    stale = []
    opcodes_text = OPCODES_TXT.read_text()
    if args.assemble or (args.check and shutil.which("llvm-mc")):
        fresh = run_assembler()
        if fresh != opcodes_text:
            stale.append(OPCODES_TXT)
            opcodes_text = fresh
            if not args.check:
                OPCODES_TXT.write_text(opcodes_text)
    elif args.check:
        print("gcn_opcodes: llvm-mc not found, the op numbers are not re-assembled")
    names, rows = build_table(read_opcodes(opcodes_text))
    table = render(names, rows)
    if not TABLE_INC.exists() or TABLE_INC.read_text() != table:
        stale.append(TABLE_INC)
    if args.check:
        for path in stale:
            print(f"gcn_opcodes: {path.relative_to(ROOT)} differs from what would be written")
        return 1 if stale else 0
    TABLE_INC.write_text(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
