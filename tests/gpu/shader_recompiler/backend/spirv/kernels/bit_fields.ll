; GCN's bit-field extracts: offset and width from their low five bits, zero
; for a zero width, and a plain shift of the source (arithmetic for the
; signed form) where offset + width passes bit 31. Thread t reads (source,
; offset, width) at dwords 3t..3t+2 and writes the unsigned and signed
; extracts, then the signed extracts at offset 20 width 16 and at offset
; 35 (3) width 4, from dword 256 + 4t.
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.ubfe.i32(i32, i32, i32)
declare i32 @llvm.amdgcn.sbfe.i32(i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %in = mul i32 %tid, 12
  %src = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %in, i32 0, i32 0)
  %off = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %in, i32 4, i32 0)
  %width = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %in, i32 8, i32 0)
  %u = call i32 @llvm.amdgcn.ubfe.i32(i32 %src, i32 %off, i32 %width)
  %s = call i32 @llvm.amdgcn.sbfe.i32(i32 %src, i32 %off, i32 %width)
  %s20 = call i32 @llvm.amdgcn.sbfe.i32(i32 %src, i32 20, i32 16)
  %s35 = call i32 @llvm.amdgcn.sbfe.i32(i32 %src, i32 35, i32 4)
  %o = shl i32 %tid, 4
  %out = add i32 %o, 1024
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %u, <4 x i32> %buf, i32 %out, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %s, <4 x i32> %buf, i32 %out, i32 4, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %s20, <4 x i32> %buf, i32 %out, i32 8, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %s35, <4 x i32> %buf, i32 %out, i32 12, i32 0)
  ret void
}
