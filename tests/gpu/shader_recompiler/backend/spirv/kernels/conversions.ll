; Conversions with the hardware's own rounding and range: a pair of floats
; packed into two halves rounded toward zero (v_cvt_pkrtz_f16_f32), and
; the mantissa and exponent of a float and of a double (v_frexp_*), whose
; inputs include denormals. Thread t reads floats a, b at dwords 2t, 2t + 1
; and a double at dwords 128 + 2t; it writes the packed halves, the float's
; mantissa and exponent and the double's exponent from dword 256 + 4t, and
; the double's mantissa at dwords 512 + 2t.
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare double @llvm.amdgcn.raw.buffer.load.f64(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.f64(double, <4 x i32>, i32, i32, i32)
declare <2 x half> @llvm.amdgcn.cvt.pkrtz(float, float)
declare float @llvm.amdgcn.frexp.mant.f32(float)
declare i32 @llvm.amdgcn.frexp.exp.i32.f32(float)
declare double @llvm.amdgcn.frexp.mant.f64(double)
declare i32 @llvm.amdgcn.frexp.exp.i32.f64(double)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %in = shl i32 %tid, 3
  %ai = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %in, i32 0, i32 0)
  %bi = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %in, i32 4, i32 0)
  %a = bitcast i32 %ai to float
  %b = bitcast i32 %bi to float
  %d = call double @llvm.amdgcn.raw.buffer.load.f64(<4 x i32> %buf, i32 %in, i32 512, i32 0)
  %pk = call <2 x half> @llvm.amdgcn.cvt.pkrtz(float %a, float %b)
  %pki = bitcast <2 x half> %pk to i32
  %m = call float @llvm.amdgcn.frexp.mant.f32(float %a)
  %mi = bitcast float %m to i32
  %e = call i32 @llvm.amdgcn.frexp.exp.i32.f32(float %a)
  %dm = call double @llvm.amdgcn.frexp.mant.f64(double %d)
  %de = call i32 @llvm.amdgcn.frexp.exp.i32.f64(double %d)
  %o = shl i32 %tid, 4
  %out = add i32 %o, 1024
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %pki, <4 x i32> %buf, i32 %out, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %mi, <4 x i32> %buf, i32 %out, i32 4, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %e, <4 x i32> %buf, i32 %out, i32 8, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %de, <4 x i32> %buf, i32 %out, i32 12, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.f64(double %dm, <4 x i32> %buf, i32 %in, i32 2048, i32 0)
  ret void
}
