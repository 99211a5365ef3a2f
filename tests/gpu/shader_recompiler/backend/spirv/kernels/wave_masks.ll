declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i64 @llvm.amdgcn.ballot.i64(i1)
declare i64 @llvm.ctpop.i64(i64)
declare i64 @llvm.cttz.i64(i64, i1)
declare i32 @llvm.amdgcn.mbcnt.lo(i32, i32)
declare i32 @llvm.amdgcn.mbcnt.hi(i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %gt = shl i32 %group, 6
  %gid = add i32 %gt, %tid
  %addr = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %addr, i32 0, i32 0)
  %c = icmp ugt i32 %x, 100
  br i1 %c, label %then, label %end
then:
  %odd = and i32 %x, 1
  %c2 = icmp ne i32 %odd, 0
  %b = call i64 @llvm.amdgcn.ballot.i64(i1 %c2)
  %n = call i64 @llvm.ctpop.i64(i64 %b)
  %f = call i64 @llvm.cttz.i64(i64 %b, i1 false)
  %n32 = trunc i64 %n to i32
  %f32 = trunc i64 %f to i32
  %bl = trunc i64 %b to i32
  %bs = lshr i64 %b, 32
  %bh = trunc i64 %bs to i32
  %m0 = call i32 @llvm.amdgcn.mbcnt.lo(i32 %bl, i32 0)
  %m1 = call i32 @llvm.amdgcn.mbcnt.hi(i32 %bh, i32 %m0)
  %s1 = shl i32 %n32, 16
  %s2 = or i32 %s1, %f32
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %s2, <4 x i32> %buf, i32 %addr, i32 1024, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %m1, <4 x i32> %buf, i32 %addr, i32 2048, i32 0)
  br label %end
end:
  ret void
}
