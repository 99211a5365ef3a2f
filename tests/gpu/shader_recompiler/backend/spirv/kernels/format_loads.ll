; A typed load of four components through a V# whose format may have
; fewer (buffer_load_format_xyzw idxen): thread t reads element t of the
; buffer of s[0:3] and writes the four channels' bits at dwords 4t..4t+3
; of the buffer of s[4:7].
declare <4 x float> @llvm.amdgcn.struct.buffer.load.format.v4f32(<4 x i32>, i32, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.v4f32(<4 x float>, <4 x i32>, i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %in, <4 x i32> inreg %out, i32 inreg %group, i32 %tid) {
entry:
  %v = call <4 x float> @llvm.amdgcn.struct.buffer.load.format.v4f32(<4 x i32> %in, i32 %tid, i32 0, i32 0, i32 0)
  %o = shl i32 %tid, 4
  call void @llvm.amdgcn.raw.buffer.store.v4f32(<4 x float> %v, <4 x i32> %out, i32 %o, i32 0, i32 0)
  ret void
}
