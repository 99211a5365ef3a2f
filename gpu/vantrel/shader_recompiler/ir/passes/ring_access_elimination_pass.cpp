/*
 * Turns ring traffic of the export, local and geometry stages into attribute reads and writes,
 * changing the program where it stands. The stage recorded in the program's Info picks one of
 * three rewriters, and each walks the instructions once and maps a constant byte offset to an
 * attribute and a component. The geometry rewriter first fetches and parses the guest's copy
 * shader, because that layout decides which output a ring store feeds, and hands the layout to
 * Info once the walk is over. Shared-memory write addresses and geometry read addresses must
 * already be folded to constants when this runs, or the asserts fire.
 */
#include "shader_recompiler/ir/passes/ring_access_elimination.h"

#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "core/guarded_access.h"
#include "shader_recompiler/frontend/copy_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/resources/buffer_address.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/ir/program.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Optimization {

namespace {

using IR::Attribute;
using IR::Opcode;

// Copy shaders are a few dozen instructions; a length past this comes from
// a bad register value.
constexpr u64 MaxCopyShaderDwords = u64{1} << 16;

template <typename F>
void ForEachInst(const IR::Program& program, F&& f) {
    // The callback may rewrite or invalidate the instruction it is given, but has to leave it
    // linked in the block, since the loop steps on from it.
    for (IR::Block* const block : program.blocks) {
        for (IR::Inst& inst : *block) {
            f(inst);
        }
    }
}

// Rewrites `inst` in place into SetAttribute(attribute, value, component).
void BecomeSetAttribute(IR::Inst& inst, Attribute attribute, const IR::F32& value, u32 component) {
    // `value` has to be built from the old operands before this call, because they are gone after
    // this line. The flags are reset as well, since those of the old opcode mean nothing to
    // SetAttribute.
    inst.ClearArgs();
    inst.ReplaceOpcode(Opcode::SetAttribute);
    inst.SetFlags(u64{0});
    inst.SetArg(0, IR::Value{attribute});
    inst.SetArg(1, value);
    inst.SetArg(2, IR::Value{component});
}

void ExportStage(const IR::Program& program, const RuntimeInfo& runtime_info) {
    // The item size counts dwords; the product is taken in 64 bits so that a large register value
    // cannot wrap and defeat the bound below.
    const u64 item_bytes = u64{4} * runtime_info.es_info.esgs_itemsize;
    ForEachInst(program, [&](IR::Inst& inst) {
        if (inst.GetOpcode() != Opcode::StoreBufferU32 || !IsRingAccess(inst)) {
            return;
        }
        const u32 offset = BufferImmediateOffset(inst);
        ASSERT_MSG(offset < item_bytes, "A ring store at byte {} of an item of {} bytes", offset, item_bytes);
        IR::IREmitter ir{inst};
        const IR::F32 value = ir.BitCast<IR::F32, IR::U32>(IR::U32{inst.Arg(2)});
        // Sixteen bytes make one attribute and four bytes one component. Byte 8 is component 2 of
        // Position0; byte 36 gives 36 / 16 - 1 = 1, so Param1, and (36 / 4) % 4 = 1.
        const Attribute attribute =
            offset < 16 ? Attribute::Position0 : Attribute::Param0 + static_cast<int>(offset / 16 - 1);
        BecomeSetAttribute(inst, attribute, value, (offset / 4) % 4);
    });
}

// Unlike the export stage there is no position slot here: byte 0 is already Param0. One 64-bit
// write needs two attribute writes, so new instructions are emitted and the old one is dropped
// instead of being rewritten.
void LocalStage(const IR::Program& program) {
    ForEachInst(program, [&](IR::Inst& inst) {
        const Opcode op = inst.GetOpcode();
        if (op != Opcode::WriteSharedU32 && op != Opcode::WriteSharedU64) {
            return;
        }
        const IR::Value address = inst.Arg(0);
        ASSERT_MSG(address.IsImmediate(), "A ring write at an address not known while compiling");
        u32 offset = address.GetU32();
        IR::IREmitter ir{inst};
        std::vector<IR::U32> dwords;
        if (op == Opcode::WriteSharedU32) {
            dwords.push_back(IR::U32{inst.Arg(1)});
        } else {
            // The low half comes first because it belongs at the lower address. A 64-bit write at
            // byte 12 therefore sets component 3 of Param0 and, after the step of 4, component 0
            // of Param1.
            const IR::Value pair = ir.UnpackUint2x32(IR::U64{inst.Arg(1)});
            dwords.push_back(IR::U32{ir.CompositeExtract(pair, 0)});
            dwords.push_back(IR::U32{ir.CompositeExtract(pair, 1)});
        }
        for (const IR::U32& dword : dwords) {
            ir.SetAttribute(Attribute::Param0 + static_cast<int>(offset / 16), ir.BitCast<IR::F32, IR::U32>(dword),
                            (offset / 4) % 4);
            offset += 4;
        }
        inst.Invalidate();
    });
}

std::vector<u32> ReadCopyShader(const HwGeometryRuntimeInfo& gs) {
    // The length is checked before the vector is sized from it, so a bad register value stops here
    // and not in a huge allocation.
    ASSERT_MSG(gs.copy_code_address != 0 && gs.copy_code_dwords != 0 && gs.copy_code_dwords <= MaxCopyShaderDwords,
               "Copy shader at {:#x} of {} dwords cannot be parsed", gs.copy_code_address, gs.copy_code_dwords);
    std::vector<u32> code(gs.copy_code_dwords);
    const bool read =
        Core::GuardedRead(code.data(), reinterpret_cast<const void*>(gs.copy_code_address), code.size() * 4);
    ASSERT_MSG(read, "Copy shader at {:#x} is not readable", gs.copy_code_address);
    return code;
}

// A ring address component that the geometry prologue and constant
// propagation made a constant.
u32 ConstantComponent(const IR::Inst& inst, u32 k) {
    const IR::U32 component = GetBufferAddressComponent(inst, k);
    ASSERT_MSG(component.IsImmediate(), "Geometry shader ring read with a dynamic address");
    return component.GetU32();
}

void GeometryStage(const IR::Program& program, const RuntimeInfo& runtime_info) {
    const HwGeometryRuntimeInfo& gs = runtime_info.gs_info;
    const std::vector<u32> code = ReadCopyShader(gs);
    CopyShaderLayout layout = ParseCopyShader(code);

    Info& info = program.info;
    // The larger of the register value and the copy shader's own count is used. Too small an item
    // would shorten the ring span and make store offsets wrap onto the wrong output.
    u32 item_size = gs.gs_vert_itemsize;
    if (item_size < layout.num_loads) {
        LOG_WARNING("Render.Vulkan", "VERT_ITEMSIZE {} is different than actual number of dwords per vertex {}",
                    item_size, layout.num_loads);
        item_size = layout.num_loads;
    }
    const u64 vertex_stride = layout.vertex_stride;
    const u64 ring_span = u64{4} * item_size * gs.output_vertices;

    // ExportPosition expects a vertex stage description, so the geometry stage's output
    // configuration is copied into one.
    HwVertexRuntimeInfo vs_info{};
    vs_info.num_outputs = gs.num_outputs;
    vs_info.outputs = gs.outputs;

    ForEachInst(program, [&](IR::Inst& inst) {
        const Opcode op = inst.GetOpcode();
        if ((op != Opcode::LoadBufferU32 && op != Opcode::StoreBufferU32) || !IsRingAccess(inst)) {
            return;
        }
        IR::IREmitter ir{inst};
        if (op == Opcode::LoadBufferU32) {
            // The vertex offset sits in the first address component when the access is indexed and
            // in the second otherwise. It counts dwords' worth of bytes, so offset 8 selects input
            // vertex 2.
            const u32 vertex_offset = ConstantComponent(inst, BufferIndexEnabled(inst) ? 0 : 1);
            const u32 ring_offset = ConstantComponent(inst, 2);
            // In this ring the components of an attribute lie 256 bytes apart and attributes 1024
            // bytes apart. Offset 1280 gives 1280 / 1024 - 1 = 0, so Param0, and (1280 / 256) % 4
            // = 1.
            const Attribute attribute = ring_offset < 1024 ? Attribute::Position0
                                                           : Attribute::Param0 + static_cast<int>(ring_offset / 1024 - 1);
            const IR::F32 value = ir.GetAttribute(attribute, (ring_offset / 256) % 4, vertex_offset / 4);
            // The load itself becomes the bit cast, so its users go on reading the same 32-bit
            // result without being touched.
            inst.ClearArgs();
            inst.ReplaceOpcode(Opcode::BitCastU32F32);
            inst.SetFlags(u64{0});
            inst.SetArg(0, value);
            return;
        }

        // The copy shader reads each output at its offset within the first
        // vertex of the ring; the guest writes it at that offset plus the
        // vertex's share of the ring.
        ASSERT_MSG(vertex_stride != 0, "Copy shader with {} ring outputs has no vertex stride",
                   layout.outputs.size());
        ASSERT_MSG(ring_span != 0, "Geometry ring of {} dwords per vertex and {} output vertices is empty", item_size,
                   gs.output_vertices);
        const u64 offset = BufferImmediateOffset(inst);
        // Rounding down to a multiple of four times the stride drops the vertex part, the
        // remainder wraps the offset into one ring span, and 16 scales it to the copy shader's
        // offsets. With a stride of 4 and a span of 128, byte 40 becomes 32 and the key is 512.
        const u32 key = static_cast<u32>(((offset - offset % (4 * vertex_stride)) % ring_span) * 16);
        const auto it = layout.outputs.find(key);
        ASSERT_MSG(it != layout.outputs.end(), "A geometry ring store at byte {} that the copy shader does not read",
                   offset);
        const IR::F32 value = ir.BitCast<IR::F32, IR::U32>(IR::U32{inst.Arg(2)});
        inst.Invalidate();
        const auto [attribute, component] = it->second;
        // What these three positions carry depends on the output configuration, so ExportPosition
        // resolves them; other attributes are written as they are.
        if (attribute >= Attribute::Position1 && attribute <= Attribute::Position3) {
            IR::ExportPosition(ir, vs_info, false, attribute, component, value);
        } else {
            ir.SetAttribute(attribute, value, component);
        }
    });

    // The map can be moved out only now, because every store in the walk above looks its key up in
    // it.
    info.copy_shader_attrs = std::move(layout.outputs);
    info.copy_shader_num_params = layout.num_attributes;
    info.copy_shader_stride = layout.vertex_stride;
    info.copy_shader_dwords_per_vertex = layout.num_loads;
    info.num_gs_outputs = layout.num_attributes;
}

} // namespace

void RingAccessElimination(const IR::Program& program, const RuntimeInfo& runtime_info) {
    switch (program.info.stage) {
    case HwStage::Export:
        ExportStage(program, runtime_info);
        break;
    case HwStage::Local:
        LocalStage(program);
        break;
    case HwStage::Geometry:
        GeometryStage(program, runtime_info);
        break;
    default:
        break;
    }
}

} // namespace Shader::Optimization
