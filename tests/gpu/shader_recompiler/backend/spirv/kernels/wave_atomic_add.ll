declare i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32, <4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %addr = shl i32 %tid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %addr, i32 0, i32 0)
  %c = icmp ult i32 %x, 1000
  br i1 %c, label %then, label %end
then:
  %old = call i32 @llvm.amdgcn.raw.buffer.atomic.add.i32(i32 %x, <4 x i32> %buf, i32 1024, i32 0, i32 0)
  %o = add i32 %addr, 512
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %old, <4 x i32> %buf, i32 %o, i32 0, i32 0)
  br label %end
end:
  ret void
}
