// The instructions that move no data: the shader prologue and epilogue (with
// the vertex stage's motion capture, depth remap and clip-space conversion,
// and the fragment stage's motion vector), discards, geometry emission,
// debug printing and the shader clock.
#include <algorithm>
#include <array>
#include <bit>

#include "common/assert.h"
#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/ir/microinstruction.h"
#include "shader_recompiler/motion_vectors.h"

namespace Shader::Backend::SPIRV {

namespace {

// Member indices into the push constant block, used as access chain operands; they are not byte
// offsets. They must stay in step with the block's declared layout.
enum PushMember : u32 {
    XOffset = 0,
    YOffset = 1,
    XScale = 2,
    YScale = 3,
    // Holds a u32, unlike the four members above, so CaptureMotion loads it with its own pointer
    // type rather than through PushF32.
    MotionParam = 11,
};

Id PushF32(EmitContext& ctx, PushMember member) {
    const Id pointer = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.F32[1]);
    return ctx.OpLoad(ctx.F32[1], ctx.OpAccessChain(pointer, ctx.push_data_block, ctx.ConstU32(member)));
}

// Opens a selection on `condition`; returns the merge label. The body goes
// between this and CloseSelection.
Id OpenSelection(EmitContext& ctx, Id condition) {
    // Both labels are reserved before either block exists, since the merge and branch instructions
    // have to name blocks that come later.
    const Id then_label = ctx.OpLabel();
    const Id merge = ctx.OpLabel();
    ctx.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, then_label, merge);
    // current_label follows the block being filled. CaptureMotion reads it to name the
    // predecessors of its OpPhi, so code that opens a block must keep it up to date.
    ctx.current_label = ctx.AddLabel(then_label);
    return merge;
}

// Ends the body with a branch to the merge block, so the body itself must not have ended with a
// terminator such as a return.
void CloseSelection(EmitContext& ctx, Id merge) {
    ctx.OpBranch(merge);
    ctx.current_label = ctx.AddLabel(merge);
}

// The slot's 16-byte position in the position buffer, as a 64-bit address.
Id SlotAddress(EmitContext& ctx, Id base, Id slot) {
    // The sum is made in 32 bits and widened afterwards, so it is right only for slots that
    // SlotInBuffer has accepted. Base 100 and slot 5 give index 105, 1680 bytes into the buffer.
    const Id index = ctx.OpUConvert(ctx.U64, ctx.OpIAdd(ctx.U32[1], base, slot));
    // The address is read while the shader is being compiled and becomes a constant in the module.
    // A buffer moved later is not seen by shaders already built.
    const Id buffer = ctx.Constant(ctx.U64, MotionVectors::positions_address.load(std::memory_order_relaxed));
    return ctx.OpIAdd(ctx.U64, buffer, ctx.OpIMul(ctx.U64, index, ctx.Constant(ctx.U64, u64{16})));
}

// Whether base + slot lies inside the position buffer: the tracker's bases
// are not trusted to stay inside it, and device-address accesses have no
// robustness to catch a stray one.
Id SlotInBuffer(EmitContext& ctx, Id base, Id slot) {
    // Capacity counts 16-byte slots, not bytes, and is baked into the module like the address.
    const u32 capacity = MotionVectors::positions_capacity.load(std::memory_order_relaxed);
    // The sum is checked without wrapping: base < capacity and slot <
    // capacity - base.
    const Id capacity_id = ctx.ConstU32(capacity);
    // With capacity 100 and base 90 the room is 10, so slot 9 passes and slot 10 fails. With base
    // 120 the subtraction below wraps to a huge room, but base_ok is false and rejects the access.
    const Id base_ok = ctx.OpULessThan(ctx.U1[1], base, capacity_id);
    const Id room = ctx.OpISub(ctx.U32[1], capacity_id, base);
    return ctx.OpLogicalAnd(ctx.U1[1], base_ok, ctx.OpULessThan(ctx.U1[1], slot, room));
}

// Stores this vertex's clip position for later use, fetches the one stored for the same vertex
// before, and passes both to the fragment stage. The draw's record, picked by a push constant,
// says where the two sets of positions lie and whether each may be used. It reads output_position
// as the shader left it, so it must run before the epilogue's conversions.
void CaptureMotion(EmitContext& ctx) {
    const std::array<u32, 1> align16{16};
    const Id pos = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id param_pointer = ctx.TypePointer(spv::StorageClass::PushConstant, ctx.U32[1]);
    const Id param =
        ctx.OpLoad(ctx.U32[1], ctx.OpAccessChain(param_pointer, ctx.push_data_block, ctx.ConstU32(MotionParam)));
    const Id u32x4_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.U32[4]);
    const Id f32x4_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.F32[4]);
    const Id u32_pointer = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.U32[1]);

    // Records are 32 bytes each, so param 3 starts at byte 96. The index is widened before the
    // multiplication, which keeps the product from overflowing 32 bits.
    const Id record = ctx.OpIAdd(ctx.U64,
                                 ctx.Constant(ctx.U64, MotionVectors::params_address.load(std::memory_order_relaxed)),
                                 ctx.OpIMul(ctx.U64, ctx.OpUConvert(ctx.U64, param), ctx.Constant(ctx.U64, u64{32})));
    // Loads through physical storage buffer pointers must state their alignment. The 16 given here
    // requires the records to start on 16-byte boundaries.
    const auto load_record = [&](u64 offset) {
        const Id address = ctx.OpIAdd(ctx.U64, record, ctx.Constant(ctx.U64, offset));
        return ctx.OpLoad(ctx.U32[4], ctx.OpConvertUToPtr(u32x4_pointer, address), spv::MemoryAccessMask::Aligned,
                          align16);
    };
    const Id rec0 = load_record(0);
    const Id rec1 = load_record(16);
    const auto field = [&](Id vector, u32 k) { return ctx.OpCompositeExtract(ctx.U32[1], vector, k); };
    const Id base_cur = field(rec0, 0);
    const Id base_prev = field(rec0, 1);
    const Id vertex_count = field(rec0, 2);
    const Id flags = field(rec0, 3);
    const Id first_vertex = field(rec1, 0);
    const Id first_instance = field(rec1, 1);
    const Id instance_count = field(rec1, 2);

    // Turns the draw's indices into zero-based ones. An index below the first wraps to a large
    // unsigned value, which normally fails the range test below.
    const Id v = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.vertex_index), first_vertex);
    const Id i = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.instance_id), first_instance);
    const Id in_range = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpULessThan(ctx.U1[1], i, instance_count),
                                         ctx.OpULessThan(ctx.U1[1], v, vertex_count));
    // Positions are laid out instance by instance: with 4 vertices per instance, vertex 1 of
    // instance 2 uses slot 1 + 2 * 4 = 9.
    const Id slot = ctx.OpIAdd(ctx.U32[1], v, ctx.OpIMul(ctx.U32[1], i, vertex_count));
    const auto flag = [&](u32 bit) {
        return ctx.OpINotEqual(ctx.U1[1], ctx.OpBitwiseAnd(ctx.U32[1], flags, ctx.ConstU32(bit)),
                               ctx.u32_zero_value);
    };
    // Bit 0 of the flags permits storing the current position and bit 1 permits reading the
    // previous one. Each access also needs the index range check and the bounds check for its own
    // base, so either can be skipped without the other.
    const Id write_cur = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpLogicalAnd(ctx.U1[1], in_range, flag(1)),
                                          SlotInBuffer(ctx, base_cur, slot));
    const Id read_prev = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpLogicalAnd(ctx.U1[1], in_range, flag(2)),
                                          SlotInBuffer(ctx, base_prev, slot));

    const Id write_merge = OpenSelection(ctx, write_cur);
    const Id cur_address = SlotAddress(ctx, base_cur, slot);
    const Id bits = ctx.OpBitcast(ctx.U32[4], pos);
    // Writes the position as four separate words at byte offsets 0, 4, 8 and 12. The exchanged old
    // values are ignored, so each exchange acts as an atomic store. Only single words are atomic,
    // not the vector as a whole.
    for (u32 k = 0; k < 4; ++k) {
        const Id address = ctx.OpIAdd(ctx.U64, cur_address, ctx.Constant(ctx.U64, u64{4} * k));
        ctx.OpAtomicExchange(ctx.U32[1], ctx.OpConvertUToPtr(u32_pointer, address),
                             ctx.ConstU32(static_cast<u32>(spv::Scope::Device)), ctx.u32_zero_value,
                             ctx.OpCompositeExtract(ctx.U32[1], bits, k));
    }
    CloseSelection(ctx, write_merge);

    // Must be taken after the write selection is closed: the block that branches to the read is
    // that selection's merge block, and OpPhi has to name its real predecessors.
    const Id entry = ctx.current_label;
    const Id read_merge = OpenSelection(ctx, read_prev);
    // Remembered before CloseSelection replaces current_label with the merge block.
    const Id read_label = ctx.current_label;
    const Id loaded = ctx.OpLoad(ctx.F32[4], ctx.OpConvertUToPtr(f32x4_pointer, SlotAddress(ctx, base_prev, slot)),
                                 spv::MemoryAccessMask::Aligned, align16);
    CloseSelection(ctx, read_merge);
    // When nothing was read, the current position stands in for the previous one, so the two
    // project to the same point and the motion is zero.
    const Id prev = ctx.OpPhi(ctx.F32[4], loaded, read_label, pos, entry);
    // Component 2 tells the fragment stage whether a previous position exists.
    const Id valid = ctx.OpSelect(ctx.F32[1], read_prev, ctx.ConstF32(1.0f), ctx.f32_zero_value);
    ctx.OpStore(ctx.motion_cur, pos);
    // The flag overwrites the previous z. WriteMotionVector takes only x, y and w from this vector
    // as coordinates, so that component is free to carry it.
    ctx.OpStore(ctx.motion_prev, ctx.OpCompositeInsert(ctx.F32[4], valid, prev, 2));
}

// Derives the screen motion from the two interpolated clip positions. The division by w is done
// here per fragment and not in the vertex stage, because the divided values would not interpolate
// correctly in perspective.
void WriteMotionVector(EmitContext& ctx) {
    const Id cur = ctx.OpLoad(ctx.F32[4], ctx.motion_cur_input);
    const Id prev = ctx.OpLoad(ctx.F32[4], ctx.motion_prev_input);
    const Id sx = PushF32(ctx, XScale);
    const Id sy = PushF32(ctx, YScale);
    const auto c = [&](Id vector, u32 k) { return ctx.OpCompositeExtract(ctx.F32[1], vector, k); };
    const Id cur_w = c(cur, 3);
    const Id prev_w = c(prev, 3);
    // The vector points from the current position to the previous one. With w = 1, previous x 0.5,
    // current x 0.25 and a scale of 960, the result is 240.
    const auto delta = [&](u32 k, Id scale) {
        return ctx.OpFMul(ctx.F32[1],
                          ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], c(prev, k), prev_w),
                                     ctx.OpFDiv(ctx.F32[1], c(cur, k), cur_w)),
                          scale);
    };
    const Id mx = delta(0, sx);
    const Id my = delta(1, sy);
    const Id epsilon = ctx.Constant(ctx.F32[1], std::bit_cast<f32>(0x3727C5ACu));
    // Rejects points at or behind the eye plane, where the division is meaningless. The divisions
    // above are still executed, but the selects below discard their result. The ordered
    // comparisons are also false for NaN.
    const Id valid = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpFOrdGreaterThan(ctx.U1[1], cur_w, epsilon),
                                      ctx.OpFOrdGreaterThan(ctx.U1[1], prev_w, epsilon));
    const Id zero = ctx.f32_zero_value;
    const Id depth = c(ctx.OpLoad(ctx.F32[4], ctx.frag_coord), 2);
    // Layout: x and y are the motion, z the interpolated previous-position flag, w the fragment's
    // depth. Depth is written even when the other three are forced to zero.
    ctx.OpStore(ctx.motion_vector,
                ctx.OpCompositeConstruct(ctx.F32[4], ctx.OpSelect(ctx.F32[1], valid, mx, zero),
                                         ctx.OpSelect(ctx.F32[1], valid, my, zero),
                                         ctx.OpSelect(ctx.F32[1], valid, c(prev, 2), zero), depth));
}

} // namespace

// Guest clip space puts depth in -1..1; the host's is 0..1.
void ConvertDepthMode(EmitContext& ctx) {
    // Works before the perspective division, so the range is -w..w: z = -w becomes 0 and z = w
    // becomes w, which divide to 0 and 1.
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], position, 2);
    const Id w = ctx.OpCompositeExtract(ctx.F32[1], position, 3);
    const Id remapped = ctx.OpFMul(ctx.F32[1], ctx.OpFAdd(ctx.F32[1], z, w), ctx.ConstF32(0.5f));
    ctx.OpStore(ctx.output_position, ctx.OpCompositeInsert(ctx.F32[4], remapped, position, 2));
}

// Half the viewport extent, capped at 8192. Integer division makes 16384 and 16385 both give 8192,
// so the cap joins without a step; 32768 also gives 8192.
f32 ClipSpaceHalfExtent(u32 max_extent) {
    return max_extent > 16385 ? 8192.0f : static_cast<f32>(max_extent / 2);
}

// Screen-space positions (clipping off, or rectangle lists) to clip space.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    // There is a single set of scale and offset push constants, so a per-vertex choice of viewport
    // could not be honoured.
    ASSERT_MSG(!Writes(ctx.info, IR::Attribute::ViewportIndex),
               "Multi-viewport with shader clip space conversion not yet implemented.");
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const auto c = [&](u32 k) { return ctx.OpCompositeExtract(ctx.F32[1], position, k); };
    const Id xoffset = PushF32(ctx, XOffset);
    const Id yoffset = PushF32(ctx, YOffset);
    const Id xscale = PushF32(ctx, XScale);
    const Id yscale = PushF32(ctx, YScale);
    const Id one = ctx.ConstF32(1.0f);
    // Applies the guest viewport transform, then maps the screen coordinate to clip space. With a
    // half extent of 8192, screen 0 gives -1, 8192 gives 0 and 16384 gives 1.
    const auto convert = [&](Id value, Id scale, Id offset, u32 max_extent) {
        const Id screen = ctx.OpFAdd(ctx.F32[1], ctx.OpFMul(ctx.F32[1], value, scale), offset);
        return ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], screen, ctx.ConstF32(ClipSpaceHalfExtent(max_extent))),
                          one);
    };
    const Id x = convert(c(0), xscale, xoffset, ctx.profile.max_viewport_width);
    const Id y = convert(c(1), yscale, yoffset, ctx.profile.max_viewport_height);
    // Only x and y are replaced; z and w pass through, including a z already remapped by
    // ConvertDepthMode.
    ctx.OpStore(ctx.output_position, ctx.OpCompositeConstruct(ctx.F32[4], x, y, c(2), c(3)));
}

// Defines values that later instructions of the shader refer to, so it has to be emitted ahead of
// them. The workgroup index is defined only when the shader reads it.
void EmitPrologue(EmitContext& ctx) {
    if (ctx.stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (Reads(ctx.info, IR::Attribute::WorkgroupIndex)) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

// The order matters: CaptureMotion has to see the position before the conversions below rewrite
// it, or the stored and passed positions would be in another space. The motion ids double as
// switches, being set only when the context has declared those variables.
void EmitEpilogue(EmitContext& ctx) {
    if (ctx.motion_cur) {
        CaptureMotion(ctx);
    }
    if (ctx.motion_vector) {
        WriteMotionVector(ctx);
    }
    if (ctx.stage == HwStage::Vertex && ctx.output_position) {
        const HwVertexRuntimeInfo& vs = ctx.runtime_info.vs_info;
        // The two conversions are independent and may both apply: one changes z, the other x and
        // y, and each reloads the output position.
        if (vs.convert_depth_mode) {
            ConvertDepthMode(ctx);
        }
        if (vs.convert_position_to_clip_space) {
            ConvertPositionToClipSpace(ctx);
        }
    }
}

// Demotion does not end the block: the invocation carries on as a helper with its outputs dropped.
// That is why EmitDiscardCond can still close its selection with a branch.
void EmitDiscard(EmitContext& ctx) {
    ctx.AddExtension("SPV_EXT_demote_to_helper_invocation");
    ctx.AddCapability(spv::Capability::DemoteToHelperInvocation);
    ctx.OpDemoteToHelperInvocation();
}

void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id merge = OpenSelection(ctx, condition);
    EmitDiscard(ctx);
    CloseSelection(ctx, merge);
}

// Output variables become undefined once a vertex is emitted, so each one has to be stored again
// for the next vertex.
void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

// The instruction's flags hold the number of arguments in use, capped at the four available. With
// a count of 2 only arg0 and arg1 are passed on, and the remaining ids are ignored.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id format, Id arg0, Id arg1, Id arg2, Id arg3) {
    const std::array<Id, 4> args{arg0, arg1, arg2, arg3};
    const u32 count = std::min<u32>(inst->Flags<u32>(), 4);
    ctx.AddExtension("SPV_KHR_non_semantic_info");
    ctx.OpDebugPrintf(format, std::span<const Id>{args.data(), count});
}

// Without clock support the result is a constant 1, so a shader that subtracts two readings gets
// 0.
Id EmitMemtime(EmitContext& ctx) {
    if (!ctx.profile.supports_shader_clock) {
        return ctx.u64_one_value;
    }
    ctx.AddExtension("SPV_KHR_shader_clock");
    ctx.AddCapability(spv::Capability::ShaderClockKHR);
    // Subgroup scope means readings are comparable only between invocations of the same subgroup.
    return ctx.OpReadClockKHR(ctx.U64, ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)));
}

} // namespace Shader::Backend::SPIRV
