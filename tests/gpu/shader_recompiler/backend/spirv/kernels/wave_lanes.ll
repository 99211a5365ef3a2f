declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.readfirstlane.i32(i32)
declare i32 @llvm.amdgcn.readlane.i32(i32, i32)
declare i32 @llvm.amdgcn.writelane.i32(i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %gt = shl i32 %group, 6
  %gid = add i32 %gt, %tid
  %addr = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %addr, i32 0, i32 0)
  %c = icmp ugt i32 %x, 100
  br i1 %c, label %then, label %end
then:
  %f = call i32 @llvm.amdgcn.readfirstlane.i32(i32 %x)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %f, <4 x i32> %buf, i32 %addr, i32 1024, i32 0)
  br label %end
end:
  %l0 = mul i32 %group, 7
  %l1 = add i32 %l0, 9
  %lane = and i32 %l1, 63
  %r = call i32 @llvm.amdgcn.readlane.i32(i32 %x, i32 %lane)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %buf, i32 %addr, i32 2048, i32 0)
  %l2 = add i32 %lane, 31
  %lane2 = and i32 %l2, 63
  %w = call i32 @llvm.amdgcn.writelane.i32(i32 %group, i32 %lane2, i32 %x)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %w, <4 x i32> %buf, i32 %addr, i32 3072, i32 0)
  ret void
}
