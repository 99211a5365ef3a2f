/*
 * Checks that the register file can be reached both as a flat array of 32-bit words and through
 * typed views laid over the same words. The tests write raw numbers into reg_array and read them
 * back through views, or turn the address of a view member into a register number, so a wrong
 * offset, stride or bit position shows up. Descriptors get the same treatment: raw words are
 * copied into the struct and read back field by field. The tests share no state, since each one
 * builds its own registers or words.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"

namespace {

using namespace AmdGpu;

TEST(Registers, SetDefaultsWritesTheResetValuesOnly) {
    auto regs = std::make_unique<Regs>();
    // A non-zero pattern goes in first, so a register that SetDefaults leaves alone keeps
    // 0x5A5A5A5A and is counted below. Starting from zeros would hide such a register.
    regs->reg_array.fill(0x5A5A5A5A);
    regs->SetDefaults();
    const std::pair<u32, u32> values[] = {
        {0xA00D, 0x40004000}, {0xA081, 0x80000000}, {0xA082, 0x40004000}, {0xA083, 0xDEADBEEF},
        {0xA085, 0x40004000}, {0xA08B, 0x40004000}, {0xA08C, 0xAA99AAAA}, {0xA08E, 0xDEADBEEF},
        {0xA08F, 0xDEADBEEF}, {0xA090, 0x80000000}, {0xA091, 0x40004000}, {0xA094, 0x80000000},
        {0xA0B2, 0x80000000}, {0xA095, 0x40004000}, {0xA0B3, 0x40004000}, {0xA0B5, 0x3F800000},
        {0xA0D3, 0x3F800000}, {0xA0D4, 0x2A00161A}, {0xA1B6, 2},          {0xA204, 0x00090000},
        {0xA205, 4},          {0xA295, 0x100},      {0xA296, 0x80},       {0xA297, 2},
        {0xA2AA, 0x1000},     {0xA2F7, 0x1000},     {0xA2F9, 5},          {0xA2FA, 0x3F800000},
        {0xA2FD, 0x3F800000}, {0xA316, 0xE},        {0xA317, 0x10},
    };
    u32 non_zero = 0;
    // Counting over the whole array covers registers the list does not name. The list holds 31
    // non-zero values, so with a total of 77 the other 46 are checked through this count alone,
    // not by value.
    for (u32 v : regs->reg_array) {
        non_zero += v != 0;
    }
    // Every register of the reset table, the three runs of 16 in full.
    EXPECT_EQ(non_zero, 77u);
    for (const auto& [reg, value] : values) {
        EXPECT_EQ(regs->reg_array[reg], value) << std::hex << reg;
    }
    // These sit between or beside the listed registers and must be zero. They catch a reset value
    // that lands one register off, which the total count could not show.
    for (u32 reg : {0xA080u, 0xA084u, 0xA086u, 0xA088u, 0xA08Au, 0xA08Du, 0xA092u, 0xA093u, 0xA0B4u, 0xA0D2u}) {
        EXPECT_EQ(regs->reg_array[reg], 0u) << std::hex << reg;
    }
}

TEST(Registers, ViewsSitAtTheirRegisters) {
    auto regs = std::make_unique<Regs>();
    // Turns a member's address into a register number: the byte distance from the start of Regs
    // divided by 4, as each register is one 32-bit word.
    const auto at = [&](const void* view) {
        return static_cast<u32>((static_cast<const std::byte*>(view) - reinterpret_cast<const std::byte*>(regs.get())) / 4);
    };
    EXPECT_EQ(at(&regs->Get<Reg::CB_COLOR_BASE>(0)), 0xA318u);
    // Colour targets are 15 registers apart, so the eighth starts 7 * 15 = 105 after the first, at
    // 0xA381.
    EXPECT_EQ(at(&regs->Get<Reg::CB_COLOR_BASE>(7)), 0xA318u + 105);
    EXPECT_EQ(at(&regs->Get<Reg::CB_COLOR_BASE>(1).cmask_base_address), 0xA31Fu + 15);
    EXPECT_EQ(at(&regs->Get<Reg::CB_COLOR_BASE>(0).clear_word[1]), 0xA324u);
    EXPECT_EQ(at(&regs->Get<Reg::DB_Z_INFO>().depth_slice), 0xA017u);
    // Shader stages are 0x40 registers apart. 0x2D48 - 0x2C08 = 0x140, so Ls must have index 5.
    EXPECT_EQ(at(&regs->Get<Reg::SPI_SHADER_PGM_LO>(static_cast<u32>(HwStage::Ls))), 0x2D48u);
    EXPECT_EQ(at(&regs->Get<Reg::SPI_SHADER_PGM_LO>(1).user_data[0]), 0x2C4Cu);
    // Viewport 1 starts 6 registers after viewport 0, at 0xA115, and yscale is the third word of
    // the view, which gives 0xA117.
    EXPECT_EQ(at(&regs->Get<Reg::PA_CL_VPORT_XSCALE>(1).yscale), 0xA117u);
    EXPECT_EQ(at(&regs->Get<Reg::CB_BLEND_CONTROL>(3)), 0xA1E3u);

    // Bit fields read the documented bits.
    regs->reg_array[0xA31C] = (10u << 2) | (1u << 7) | (7u << 8) | (1u << 16);
    // The view refers to the same storage as reg_array, so it sees the raw word written just
    // before, with no copy or refresh step.
    const auto& info = regs->Get<Reg::CB_COLOR_BASE>(0).info;
    EXPECT_EQ(info.format, 10u);
    EXPECT_EQ(info.linear_general, 1u);
    EXPECT_EQ(info.number_type, 7u);
    EXPECT_EQ(info.blend_bypass, 1u);
    // The linear_general bit set above is what this expectation rests on; the test writes no tile
    // mode number for this target.
    EXPECT_EQ(regs->Get<Reg::CB_COLOR_BASE>(0).GetTileMode(), TileMode::DisplayLinearGeneral);
    // Bits 1 and 2 are set and bit 0 is clear, so the two reads below tell the neighbouring flags
    // apart.
    regs->reg_array[0xA200] = 0b110;
    EXPECT_TRUE(regs->Get<Reg::DB_DEPTH_CONTROL>().depth_write_enable);
    EXPECT_FALSE(regs->Get<Reg::DB_DEPTH_CONTROL>().stencil_enable);
    regs->reg_array[0xA1E0 + 2] = 1u << 30;
    EXPECT_TRUE(regs->Get<Reg::CB_BLEND_CONTROL>(2).enable);
    // A program address is split over two registers and counted in units of 256 bytes. The high
    // part 0xAB goes above the low 32 bits, and the shift by 8 gives 0xAB1234567800.
    regs->reg_array[0x2C08] = 0x12345678;
    regs->reg_array[0x2C09] = 0xAB;
    EXPECT_EQ(regs->Get<Reg::SPI_SHADER_PGM_LO>(0).Address(), 0xAB12345678ull << 8);

    // ComputeProgram is tested as a struct of its own, so the offsets here count from its start:
    // word 0x13 is byte 76 and word 0x40 is byte 256.
    ComputeProgram cs{};
    EXPECT_EQ(reinterpret_cast<std::byte*>(&cs.user_data[0]) - reinterpret_cast<std::byte*>(&cs), 0x40 * 4);
    EXPECT_EQ(reinterpret_cast<std::byte*>(&cs.rsrc2) - reinterpret_cast<std::byte*>(&cs), 0x13 * 4);
    // The LDS size field starts at bit 15 and counts blocks of 512 bytes, so 3 gives 1536.
    cs.rsrc2.raw = 3u << 15;
    EXPECT_EQ(cs.LdsSizeBytes(), 1536u);
}

// Register numbers come from three sources that must agree with the views: RegNumber gives the
// first register of a row, RegElement adds index times stride, and the macro adds a member's
// offset inside the first element. For example, Es is stage 3, so 0x2C08 + 3 * 0x40 = 0x2CC8.
TEST(Registers, NumbersOfRowsElementsAndFields) {
    // The console's numbers of the registers read by number rather than by
    // view: single rows, array elements, and registers inside a view.
    const std::pair<u32, u32> numbers[] = {
        {RegNumber(Reg::SPI_BARYC_CNTL), 0xA1B8},
        {RegNumber(Reg::SPI_SHADER_Z_FORMAT), 0xA1C4},
        {RegNumber(Reg::PA_SU_LINE_CNTL), 0xA282},
        {RegNumber(Reg::PA_SC_MODE_CNTL_0), 0xA292},
        {RegNumber(Reg::VGT_GS_OUT_PRIM_TYPE), 0xA29B},
        {RegNumber(Reg::VGT_MULTI_PRIM_IB_RESET_EN), 0xA2A5},
        {RegNumber(Reg::VGT_ESGS_RING_ITEMSIZE), 0xA2AB},
        {RegNumber(Reg::VGT_GS_MAX_VERT_OUT), 0xA2CE},
        {RegNumber(Reg::VGT_GS_VERT_ITEMSIZE), 0xA2D7},
        {RegNumber(Reg::VGT_TF_PARAM), 0xA2DB},
        {RegNumber(Reg::PA_SU_POLY_OFFSET_CLAMP), 0xA2DF},
        {RegNumber(Reg::VGT_GS_INSTANCE_CNT), 0xA2E4},
        {RegNumber(Reg::PA_SC_AA_CONFIG), 0xA2F8},
        {RegNumber(Reg::CB_COLOR_BASE), 0xA318},
        {RegElement<Reg::VGT_INSTANCE_STEP_RATE>(1), 0xA2A9},
        {RegElement<Reg::SPI_SHADER_PGM_LO>(static_cast<u32>(HwStage::Es)), 0x2CC8},
        {KW_AMDGPU_REG_FIELD(PA_SC_SCREEN_SCISSOR, bottom_right), 0xA00D},
        {KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_info), 0xA011},
        {KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_read_base), 0xA012},
        {KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_read_base), 0xA013},
        {KW_AMDGPU_REG_FIELD(DB_Z_INFO, z_write_base), 0xA014},
        {KW_AMDGPU_REG_FIELD(DB_Z_INFO, stencil_write_base), 0xA015},
        {KW_AMDGPU_REG_FIELD(PA_SC_WINDOW_SCISSOR, bottom_right), 0xA082},
        {KW_AMDGPU_REG_FIELD(PA_SC_GENERIC_SCISSOR, bottom_right), 0xA091},
        {KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, xoffset), 0xA110},
        {KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, yscale), 0xA111},
        {KW_AMDGPU_REG_FIELD(PA_CL_VPORT_XSCALE, yoffset), 0xA112},
        {KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, view), 0xA31B},
        {KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, info), 0xA31C},
        {KW_AMDGPU_REG_FIELD(CB_COLOR_BASE, cmask_base_address), 0xA31F},
        {KW_AMDGPU_REG_FIELD(SPI_SHADER_PGM_LO, user_data), 0x2C0C},
    };
    for (const auto& [number, console] : numbers) {
        EXPECT_EQ(number, console) << std::hex << console;
    }
}

TEST(Registers, NamesByRegisterNumber) {
    // A name covers all the words of a view and its array elements, and the rows probe both sides
    // of each edge. 0xA318 + 15 * 7 + 14 = 0xA38F is the last word of the last colour target and
    // 0xA390 is past it. Stage views are 20 words long but 0x40 apart, so 0x2C08 + 20 falls in the
    // gap and has no name.
    const std::pair<u32, const char*> rows[] = {
        {0xA318, "CB_COLOR_BASE"}, {0xA318 + 15 * 7 + 14, "CB_COLOR_BASE"}, {0xA390, ""},
        {0xA017, "DB_Z_INFO"},     {0xA018, ""},                           {0x2C08 + 0x40 * 5 + 19, "SPI_SHADER_PGM_LO"},
        {0x2C08 + 20, ""},         {0xA0B5, "PA_SC_VPORT_ZMIN_MAX"},        {0xC24D, "VGT_NUM_INSTANCES"},
        {0xCFFF, ""},              {0, ""},                                {0xA2DF, "PA_SU_POLY_OFFSET_CLAMP"},
        {0xA2E0, ""},              {0xA1C4, "SPI_SHADER_Z_FORMAT"},
    };
    for (const auto& [reg, name] : rows) {
        EXPECT_EQ(RegisterName(reg), name) << std::hex << reg;
    }
}

TEST(Descriptors, FieldsReadTheirBits) {
    u32 words[8] = {};
    // V#: base 0x12_3456_789A, stride 48, 100 records, data format 14, number format 7, type 0.
    words[0] = 0x3456789A;
    // The base address crosses a word boundary: its upper bits 0x12 sit at the bottom of this
    // word, below the stride at bit 16 and the swizzle flag at bit 31.
    words[1] = 0x12 | (48u << 16) | (1u << 31);
    words[2] = 100;
    words[3] = 4 | 5 << 3 | 6 << 6 | 7 << 9 | 7u << 12 | 14u << 15 | 3u << 30;
    Buffer b;
    // Copying the bytes avoids reading the word array through an unrelated type. The size is that
    // of the struct, so the spare words stay out.
    std::memcpy(&b, words, sizeof b);
    EXPECT_EQ(b.base_address, 0x123456789Aull);
    EXPECT_EQ(b.stride, 48u);
    EXPECT_EQ(b.swizzle_enable, 1u);
    EXPECT_EQ(b.num_records, 100u);
    EXPECT_EQ(b.dst_sel_w, 7u);
    EXPECT_EQ(b.num_format, 7u);
    EXPECT_EQ(b.data_format, 14u);
    EXPECT_EQ(b.type, 3u);
    // The size is stride times records, 48 * 100 = 4800 bytes.
    EXPECT_EQ(b.GetSize(), 4800u);
    // The null descriptor carries base address 1, not 0, so a test for a zero base does not
    // recognise it.
    EXPECT_EQ(Buffer::Null().base_address, 1u);

    u32 t[8] = {};
    t[0] = 0x00100000;                          // base >> 8
    t[1] = (10u << 20) | (9u << 26);            // Format8_8_8_8, Srgb
    // Width and height are stored minus one, so 1919 and 1079 must read back through the accessors
    // as 1920 and 1080.
    t[2] = 1919 | (1079u << 14);
    // 0xFAC packs four 3-bit channel selects, lowest first: 4, 5, 6 and 7. The levels, tile mode
    // 14, the padding flag and type 13 follow above them.
    t[3] = 0xFAC | (2u << 12) | (5u << 16) | (14u << 20) | (1u << 25) | (13u << 28);
    t[4] = 5 | (2047u << 13);
    t[5] = 1 | (4u << 13);
    t[6] = 1u << 24;
    Image img;
    std::memcpy(&img, t, sizeof img);
    EXPECT_EQ(img.Address(), 0x10000000ull);
    EXPECT_EQ(img.GetDataFormat(), DataFormat::Format8_8_8_8);
    EXPECT_EQ(img.GetNumberFormat(), NumberFormat::Srgb);
    EXPECT_EQ(img.Width(), 1920u);
    EXPECT_EQ(img.Height(), 1080u);
    EXPECT_EQ(img.dst_sel_x | img.dst_sel_y << 3 | img.dst_sel_z << 6 | img.dst_sel_w << 9, 0xFACu);
    EXPECT_EQ(img.base_level, 2u);
    EXPECT_EQ(img.last_level, 5u);
    EXPECT_EQ(img.GetTileMode(), TileMode::Thin2DThin);
    EXPECT_EQ(img.pow2pad, 1u);
    EXPECT_EQ(img.GetType(), ImageType::Color2DArray);
    // Depth and pitch are read as raw fields here, so they give the stored numbers with nothing
    // added, unlike Width and Height.
    EXPECT_EQ(img.depth, 5u);
    EXPECT_EQ(img.pitch, 2047u);
    EXPECT_EQ(img.base_array, 1u);
    EXPECT_EQ(img.last_array, 4u);
    EXPECT_EQ(img.alt_tile_mode, 1u);

    u32 s[4] = {};
    s[0] = 2 | 2 << 3 | 0 << 6 | 3 << 9 | 4 << 12 | 1 << 15 | 1 << 20;
    // Both LOD limits are 12-bit fields sharing one word, compared below as raw numbers without
    // conversion to levels.
    s[1] = 0x100 | (0xC00u << 12);
    s[2] = 0x3F00 | (1u << 20) | (2u << 22) | (1u << 26);
    s[3] = 7 | (3u << 30);
    Sampler smp;
    std::memcpy(&smp, s, sizeof smp);
    EXPECT_EQ(smp.clamp_x, 2u);
    EXPECT_EQ(smp.max_aniso, 3u);
    EXPECT_EQ(smp.depth_compare_func, 4u);
    EXPECT_EQ(smp.force_unnormalized, 1u);
    EXPECT_EQ(smp.force_degamma, 1u);
    EXPECT_EQ(smp.min_lod, 0x100u);
    EXPECT_EQ(smp.max_lod, 0xC00u);
    // The bias comes back as the plain bit pattern 0x3F00, with no sign extension of its top bit.
    // Code that needs a signed bias has to convert it.
    EXPECT_EQ(smp.lod_bias, 0x3F00u);
    EXPECT_EQ(smp.xy_mag_filter, 1u);
    EXPECT_EQ(smp.xy_min_filter, 2u);
    EXPECT_EQ(smp.mip_filter, 1u);
    EXPECT_EQ(smp.border_color_ptr, 7u);
    EXPECT_EQ(smp.border_color_type, 3u);
}

} // namespace
