// The Liverpool register file: 0xD000 dwords indexed by register number, the
// list of the registers the system reads by name, and their typed views.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/amdgpu/register_types.h"

namespace AmdGpu {

inline constexpr u32 kNumRegs = 0xD000;

// Bases of the windows that the register packets address by offset. Every
// window runs to the end of the register file.
inline constexpr u32 kConfigRegBase = 0x2000;   // SET_CONFIG_REG
inline constexpr u32 kShRegBase = 0x2C00;       // SET_SH_REG
inline constexpr u32 kContextRegBase = 0xA000;  // SET_CONTEXT_REG
inline constexpr u32 kUconfigRegBase = 0xC000;  // SET_UCONFIG_REG

// SET_SH_REG offsets 0x200..0x250 address the compute registers, which each
// queue keeps in its own ComputeProgram rather than in the register file.
inline constexpr u32 kComputeRegBase = 0x2E00;
inline constexpr u32 kComputeShOffsetFirst = 0x200;
inline constexpr u32 kComputeShOffsetLast = 0x250;

// X(register number, hardware name, view type, count, stride in dwords).
// Arrays (count > 1) repeat the view every `stride` registers.
#define KW_AMDGPU_REGISTERS(X)                                        \
    X(0x2C08, SPI_SHADER_PGM_LO, ShaderProgram, 6, 0x40)              \
    X(0xA000, DB_RENDER_CONTROL, DepthRenderControl, 1, 0)            \
    X(0xA001, DB_COUNT_CONTROL, u32, 1, 0)                            \
    X(0xA002, DB_DEPTH_VIEW, DepthView, 1, 0)                         \
    X(0xA003, DB_RENDER_OVERRIDE, DepthRenderOverride, 1, 0)          \
    X(0xA004, DB_RENDER_OVERRIDE2, u32, 1, 0)                         \
    X(0xA005, DB_HTILE_DATA_BASE, u32, 1, 0)                          \
    X(0xA008, DB_DEPTH_BOUNDS_MIN, f32, 1, 0)                         \
    X(0xA009, DB_DEPTH_BOUNDS_MAX, f32, 1, 0)                         \
    X(0xA00A, DB_STENCIL_CLEAR, u32, 1, 0)                            \
    X(0xA00B, DB_DEPTH_CLEAR, f32, 1, 0)                              \
    X(0xA00C, PA_SC_SCREEN_SCISSOR, Scissor, 1, 0)                    \
    X(0xA010, DB_Z_INFO, DepthBuffer, 1, 0)                           \
    X(0xA020, TA_BC_BASE_ADDR, u32, 1, 0)                             \
    X(0xA021, TA_BC_BASE_ADDR_HI, u32, 1, 0)                          \
    X(0xA080, PA_SC_WINDOW_OFFSET, u32, 1, 0)                         \
    X(0xA081, PA_SC_WINDOW_SCISSOR, Scissor, 1, 0)                    \
    X(0xA083, PA_SC_CLIPRECT_RULE, u32, 1, 0)                         \
    X(0xA084, PA_SC_CLIPRECT, Scissor, 4, 2)                          \
    X(0xA08C, PA_SC_EDGERULE, u32, 1, 0)                              \
    X(0xA08D, PA_SU_HARDWARE_SCREEN_OFFSET, u32, 1, 0)                \
    X(0xA08E, CB_TARGET_MASK, ColorTargetMask, 1, 0)                  \
    X(0xA08F, CB_SHADER_MASK, ColorTargetMask, 1, 0)                  \
    X(0xA090, PA_SC_GENERIC_SCISSOR, Scissor, 1, 0)                   \
    X(0xA094, PA_SC_VPORT_SCISSOR, Scissor, 16, 2)                    \
    X(0xA0B4, PA_SC_VPORT_ZMIN_MAX, ViewportDepth, 16, 2)             \
    X(0xA0D4, PA_SC_RASTER_CONFIG, u32, 1, 0)                         \
    X(0xA102, VGT_INDX_OFFSET, u32, 1, 0)                             \
    X(0xA103, VGT_MULTI_PRIM_IB_RESET_INDX, u32, 1, 0)                \
    X(0xA105, CB_BLEND_RGBA, f32, 4, 1)                               \
    X(0xA10B, DB_STENCIL_CONTROL, StencilControl, 1, 0)               \
    X(0xA10C, DB_STENCILREFMASK, StencilRefMask, 1, 0)                \
    X(0xA10D, DB_STENCILREFMASK_BF, StencilRefMask, 1, 0)             \
    X(0xA10F, PA_CL_VPORT_XSCALE, ViewportTransform, 16, 6)           \
    X(0xA16F, PA_CL_UCP_0_X, UserClipPlanes, 1, 0)                    \
    X(0xA191, SPI_PS_INPUT_CNTL, u32, 32, 1)                          \
    X(0xA1B3, SPI_PS_INPUT_ENA, PsInputControl, 1, 0)                 \
    X(0xA1B4, SPI_PS_INPUT_ADDR, PsInputControl, 1, 0)                \
    X(0xA1B6, SPI_PS_IN_CONTROL, u32, 1, 0)                           \
    X(0xA1B8, SPI_BARYC_CNTL, u32, 1, 0)                              \
    X(0xA1C4, SPI_SHADER_Z_FORMAT, u32, 1, 0)                         \
    X(0xA1C5, SPI_SHADER_COL_FORMAT, ShaderExportFormat, 1, 0)        \
    X(0xA1E0, CB_BLEND_CONTROL, BlendControl, 8, 1)                   \
    X(0xA1F9, VGT_DMA_BASE_HI, u32, 1, 0)                             \
    X(0xA1FA, VGT_DMA_BASE, u32, 1, 0)                                \
    X(0xA1FC, VGT_DRAW_INITIATOR, DrawInitiator, 1, 0)                \
    X(0xA200, DB_DEPTH_CONTROL, DepthControl, 1, 0)                   \
    X(0xA202, CB_COLOR_CONTROL, ColorControl, 1, 0)                   \
    X(0xA203, DB_SHADER_CONTROL, u32, 1, 0)                           \
    X(0xA204, PA_CL_CLIP_CNTL, ClipControl, 1, 0)                     \
    X(0xA205, PA_SU_SC_MODE_CNTL, PolygonControl, 1, 0)               \
    X(0xA206, PA_CL_VTE_CNTL, ViewportControl, 1, 0)                  \
    X(0xA207, PA_CL_VS_OUT_CNTL, u32, 1, 0)                           \
    X(0xA282, PA_SU_LINE_CNTL, u32, 1, 0)                             \
    X(0xA290, VGT_GS_MODE, GsMode, 1, 0)                              \
    X(0xA292, PA_SC_MODE_CNTL_0, u32, 1, 0)                           \
    X(0xA295, VGT_GS_PER_ES, u32, 1, 0)                               \
    X(0xA296, VGT_ES_PER_GS, u32, 1, 0)                               \
    X(0xA297, VGT_GS_PER_VS, u32, 1, 0)                               \
    X(0xA29B, VGT_GS_OUT_PRIM_TYPE, u32, 1, 0)                        \
    X(0xA29E, VGT_DMA_MAX_SIZE, u32, 1, 0)                            \
    X(0xA29F, VGT_DMA_INDEX_TYPE, IndexTypeReg, 1, 0)                 \
    X(0xA2A5, VGT_MULTI_PRIM_IB_RESET_EN, u32, 1, 0)                  \
    X(0xA2A8, VGT_INSTANCE_STEP_RATE, u32, 2, 1)                      \
    X(0xA2AA, IA_MULTI_VGT_PARAM, u32, 1, 0)                          \
    X(0xA2AB, VGT_ESGS_RING_ITEMSIZE, u32, 1, 0)                      \
    X(0xA2CE, VGT_GS_MAX_VERT_OUT, u32, 1, 0)                         \
    X(0xA2D5, VGT_SHADER_STAGES_EN, ShaderStageEnable, 1, 0)          \
    X(0xA2D6, VGT_LS_HS_CONFIG, LsHsConfig, 1, 0)                     \
    X(0xA2D7, VGT_GS_VERT_ITEMSIZE, u32, 1, 0)                        \
    X(0xA2DB, VGT_TF_PARAM, u32, 1, 0)                                \
    X(0xA2DF, PA_SU_POLY_OFFSET_CLAMP, f32, 1, 0)                     \
    X(0xA2E4, VGT_GS_INSTANCE_CNT, u32, 1, 0)                         \
    X(0xA2E5, VGT_STRMOUT_CONFIG, u32, 1, 0)                          \
    X(0xA2F7, PA_SC_LINE_CNTL, u32, 1, 0)                             \
    X(0xA2F8, PA_SC_AA_CONFIG, u32, 1, 0)                             \
    X(0xA2F9, PA_SU_VTX_CNTL, u32, 1, 0)                              \
    X(0xA2FA, PA_CL_GB_CLIP_ADJ, f32, 4, 1)                           \
    X(0xA316, VGT_VERTEX_REUSE_BLOCK_CNTL, u32, 1, 0)                 \
    X(0xA317, VGT_OUT_DEALLOC_CNTL, u32, 1, 0)                        \
    X(0xA318, CB_COLOR_BASE, ColorBuffer, 8, 15)                      \
    X(0xC03F, CP_STRMOUT_CNTL, StreamoutControl, 1, 0)                \
    X(0xC242, VGT_PRIMITIVE_TYPE, PrimitiveTypeReg, 1, 0)             \
    X(0xC24C, VGT_NUM_INDICES, u32, 1, 0)                             \
    X(0xC24D, VGT_NUM_INSTANCES, u32, 1, 0)

enum class Reg : u32 {
#define KW_X(offset, name, type, count, stride) name = offset,
    KW_AMDGPU_REGISTERS(KW_X)
#undef KW_X
};

// The view type and extent of each listed register.
template <Reg R>
struct RegInfo;
#define KW_X(offset_, name_, type, count_, stride_)          \
    template <>                                              \
    struct RegInfo<Reg::name_> {                             \
        using Type = type;                                   \
        static constexpr u32 offset = offset_;               \
        static constexpr u32 count = count_;                 \
        static constexpr u32 stride = stride_;               \
        static constexpr std::string_view name = #name_;     \
    };
KW_AMDGPU_REGISTERS(KW_X)
#undef KW_X

// The register number of a listed register; of an array, its first element.
constexpr u32 RegNumber(Reg reg) {
    return static_cast<u32>(reg);
}

// The register number of element `index` of a listed array.
template <Reg R>
constexpr u32 RegElement(u32 index) {
    ASSERT(index < RegInfo<R>::count);
    return RegInfo<R>::offset + index * RegInfo<R>::stride;
}

// The register number of `member` of a listed register's view (of an array,
// in its first element): the registers inside a multi-register view have no
// row of their own.
#define KW_AMDGPU_REG_FIELD(name, member)                                                                             \
    (::AmdGpu::RegNumber(::AmdGpu::Reg::name) +                                                                       \
     static_cast<::u32>(offsetof(::AmdGpu::RegInfo<::AmdGpu::Reg::name>::Type, member) / 4))

// One row of the list, for lookups by register number.
struct RegisterEntry {
    u32 offset;
    u32 dwords; // of one view
    u32 count;
    u32 stride;
    std::string_view name;
};

inline constexpr RegisterEntry kRegisterTable[] = {
#define KW_X(offset, name, type, count, stride) {offset, sizeof(type) / 4, count, stride, #name},
    KW_AMDGPU_REGISTERS(KW_X)
#undef KW_X
};

// The name of the listed register (or group) covering `reg`, or empty.
std::string_view RegisterName(u32 reg);

struct Regs {
    std::array<u32, kNumRegs> reg_array;

    // Every register to 0, then the console's reset values.
    void SetDefaults();

    // The typed view of a listed register; `index` selects the element of an
    // array. The views alias the dwords of reg_array.
    template <Reg R>
    typename RegInfo<R>::Type& Get(u32 index = 0) {
        return *reinterpret_cast<typename RegInfo<R>::Type*>(&reg_array[ElementOf<R>(index)]);
    }
    template <Reg R>
    const typename RegInfo<R>::Type& Get(u32 index = 0) const {
        return *reinterpret_cast<const typename RegInfo<R>::Type*>(&reg_array[ElementOf<R>(index)]);
    }

    std::span<u32> Range(u32 first, u32 count) { return std::span{reg_array}.subspan(first, count); }

private:
    template <Reg R>
    static u32 ElementOf(u32 index) {
        using Info = RegInfo<R>;
        static_assert(std::is_trivially_copyable_v<typename Info::Type> && sizeof(typename Info::Type) % 4 == 0);
        ASSERT(index < Info::count);
        return Info::offset + index * Info::stride;
    }
};
static_assert(sizeof(Regs) == kNumRegs * 4);
static_assert(std::is_trivially_copyable_v<Regs>);

} // namespace AmdGpu
