; The fused multiply-add of doubles, rounded once (v_fma_f64). Thread t of
; group g takes case i = 64 g + t: it reads a, b and c at dwords
; 6i..6i+5 and writes a * b + c at dwords 1536 + 2i.
declare double @llvm.amdgcn.raw.buffer.load.f64(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f64(double, <4 x i32>, i32, i32, i32)
declare double @llvm.fma.f64(double, double, double)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %gt = shl i32 %group, 6
  %i = add i32 %gt, %tid
  %in = mul i32 %i, 24
  %a = call double @llvm.amdgcn.raw.buffer.load.f64(<4 x i32> %buf, i32 %in, i32 0, i32 0)
  %b = call double @llvm.amdgcn.raw.buffer.load.f64(<4 x i32> %buf, i32 %in, i32 8, i32 0)
  %c = call double @llvm.amdgcn.raw.buffer.load.f64(<4 x i32> %buf, i32 %in, i32 16, i32 0)
  %r = call double @llvm.fma.f64(double %a, double %b, double %c)
  %o = shl i32 %i, 3
  call void @llvm.amdgcn.raw.buffer.store.f64(double %r, <4 x i32> %buf, i32 %o, i32 6144, i32 0)
  ret void
}
