// The call of the vertex fetch subroutine: replaced by reads of the host's
// vertex inputs, converted and swizzled as the vertex-buffer descriptor
// says, into the VGPRs the subroutine would have loaded.
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "emulator_settings.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

namespace {

using AmdGpu::DataFormat;
using IR::F32;
using IR::U32;

} // namespace

// Rebuilds in the shader a number reading that the fetched vertex input does not have yet. Cases
// that go through bits() take x as an integer pattern held in a float-typed value; case 3 does its
// arithmetic on x as a float. The switch goes by the raw number, so the cases must keep step with
// the values of AmdGpu::NumberConversion, and a value without a case ends in UNREACHABLE.
IR::F32 ApplyReadNumberConversion(IR::IREmitter& ir, const IR::F32& x, AmdGpu::NumberConversion conversion) {
    const auto bits = [&] { return ir.BitCast<U32, F32>(x); };
    // Computes (2n + 1) / scale for a signed n. With scale 255, n = 127 gives 255 / 255 = 1.0, n =
    // -128 gives -255 / 255 = -1.0, and n = 0 gives 1 / 255, so no input yields exactly zero.
    const auto snorm_nz = [&](f32 scale) {
        const U32 odd{ir.IAdd(ir.IMul(bits(), ir.Imm32(2u)), ir.Imm32(1u))};
        return F32{ir.FPDiv(ir.ConvertSToF(32, 32, odd), ir.Imm32(scale))};
    };
    switch (static_cast<u32>(conversion)) {
    case 0:
        return x;
    case 1:
        return F32{ir.ConvertUToF(32, 32, bits())};
    case 2:
        return F32{ir.ConvertSToF(32, 32, bits())};
    // Stretches [0, 1] to [-1, 1]: 0.0 becomes -1.0 and 0.5 becomes 0.0.
    case 3:
        return F32{ir.FPSub(ir.FPMul(x, ir.Imm32(2.0f)), ir.Imm32(1.0f))};
    case 4:
        return snorm_nz(255.0f);
    case 5:
        return snorm_nz(65535.0f);
    case 6:
        return F32{ir.FPDiv(ir.ConvertUToF(32, 32, bits()), ir.Imm32(4294967296.0f))};
    case 7:
        return IR::ApplyGammaToLinear(ir, x);
    default:
        UNREACHABLE();
    }
}

void Translator::EmitFetch(const GcnInst& inst) {
    IR::IREmitter& ir = emitter;
    // ParseFetchShader is given nothing but info, so the SGPR pair that holds the subroutine's
    // address is recorded there first.
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr = inst.src[0].code;
    fetch_data = ParseFetchShader(info);
    ASSERT_MSG(fetch_data.has_value(), "S_SWAPPC_B64 through s[{}:{}] calls no fetch subroutine the parser knows",
               inst.src[0].code, inst.src[0].code + 1);

    if (EmulatorSettingsImpl::IsDumpShaders()) {
        const auto dir = Common::FS::GetUserPath(Common::FS::PathType::Shader) / "dumps";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const auto path = dir / fmt::format("vs_{:#018x}.fetch.bin", info.pgm_hash);
        // code_size counts bytes, the buffer dwords.
        std::vector<u32> code(fetch_data->code_size / 4);
        // Under a snapshot the guest code may be gone: then there is nothing to dump.
        if (ReadGuestCode(GetFetchShaderCode(info, info.fetch_shader_sgpr), code)) {
            Common::FS::IOFile file{path, Common::FS::FileAccessMode::Create};
            ASSERT_MSG(file.IsOpen() && file.WriteSpan(std::span<const u32>{code}) == code.size(),
                       "Failed to write to file, error = {}", std::strerror(errno));
        } else {
            LOG_WARNING("Render.Recompiler", "Fetch shader of {:#018x} is not readable; not dumped", info.pgm_hash);
        }
    }

    for (const VertexAttribute& attribute : fetch_data->attributes) {
        const IR::Attribute a = IR::Attribute::Param0 + attribute.semantic;
        const AmdGpu::Buffer sharp = attribute.GetSharp(info);
        const F32 w = ir.GetAttribute(a, 3);
        const F32 z = ir.GetAttribute(a, 2);
        const F32 y = ir.GetAttribute(a, 1);
        const F32 x = ir.GetAttribute(a, 0);
        IR::Value v = ir.CompositeConstruct(x, y, z, w);
        const auto data_format = static_cast<DataFormat>(sharp.data_format);
        const AmdGpu::NumberConversion conversion =
            AmdGpu::MapNumberConversion(static_cast<AmdGpu::NumberFormat>(sharp.num_format), data_format);
        // Conversion comes before the swizzle, so that the constants 0 and 1 a selector may ask
        // for are left alone: case 3 would turn a constant 0.0 into -1.0.
        if (conversion != AmdGpu::NumberConversion::NoConversion) {
            std::array<F32, 4> c;
            for (u32 k = 0; k < 4; ++k) {
                c[k] = ApplyReadNumberConversion(ir, F32{ir.CompositeExtract(v, k)}, conversion);
            }
            v = ir.CompositeConstruct(c[0], c[1], c[2], c[3]);
        }
        std::array<u32, 4> sel{sharp.dst_sel_x, sharp.dst_sel_y, sharp.dst_sel_z, sharp.dst_sel_w};
        switch (data_format) {
        case DataFormat::Format8:
        case DataFormat::Format16:
        case DataFormat::Format32:
            // One component: a select of the fourth reads the first.
            for (u32& s : sel) {
                s = s == 7 ? 4 : s;
            }
            break;
        case DataFormat::Format11_11_10:
            // The first and third selectors trade places: the plain order 4, 5, 6, 7 becomes 6, 5,
            // 4, 7.
            sel = {sel[2], sel[1], sel[0], sel[3]};
            break;
        case DataFormat::Format10_10_10_2:
            // All four selectors are reversed: 4, 5, 6, 7 becomes 7, 6, 5, 4.
            sel = {sel[3], sel[2], sel[1], sel[0]};
            break;
        default:
            break;
        }
        // The shuffle indexes both vectors as one list: 0 to 3 pick from the constants, 4 to 7
        // from the fetched x, y, z, w. Selector 0 thus reads 0.0, selector 1 reads 1.0 and
        // selector 5 reads y, with no branch per selector.
        const IR::Value constants = ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        v = ir.CompositeShuffle(constants, v, sel[0], sel[1], sel[2], sel[3]);
        // Four registers are written whatever the format: dest_vgpr 4 fills v4 to v7.
        for (u32 k = 0; k < 4; ++k) {
            ir.SetVectorReg(Vgpr(attribute.dest_vgpr) + static_cast<int>(k), F32{ir.CompositeExtract(v, k)});
        }
    }
}

} // namespace Shader::Gcn
