; A ballot counted in a branch that the lanes of a wave take apart: on a
; device whose subgroups are narrower than the wave, the wave's mask needs a
; barrier where only the waves with a taking lane arrive, which a
; workgroup of two waves cannot give.
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i64 @llvm.amdgcn.ballot.i64(i1)
declare i64 @llvm.ctpop.i64(i64)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %addr = shl i32 %tid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %addr, i32 0, i32 0)
  %c = icmp ugt i32 %x, 100
  br i1 %c, label %then, label %end
then:
  %odd = and i32 %x, 1
  %c2 = icmp ne i32 %odd, 0
  %b = call i64 @llvm.amdgcn.ballot.i64(i1 %c2)
  %n = call i64 @llvm.ctpop.i64(i64 %b)
  %n32 = trunc i64 %n to i32
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %n32, <4 x i32> %buf, i32 %addr, i32 1024, i32 0)
  br label %end
end:
  ret void
}
