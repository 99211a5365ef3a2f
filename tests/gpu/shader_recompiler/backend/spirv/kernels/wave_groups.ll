; Two waves in a 128-thread workgroup, each counting its own lanes: the
; ballot of the odd values, its bit count and lowest bit, and a read of lane
; 40, all in control flow that every thread takes. Thread t of group g
; reads dword 128 g + t and writes three words from dword 256 + 3 (128 g + t).
declare i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32>, i32, i32, i32)
declare void @llvm.amdgcn.raw.buffer.store.i32(i32, <4 x i32>, i32, i32, i32)
declare i64 @llvm.amdgcn.ballot.i64(i1)
declare i64 @llvm.ctpop.i64(i64)
declare i64 @llvm.cttz.i64(i64, i1)
declare i32 @llvm.amdgcn.readlane.i32(i32, i32)

define amdgpu_cs void @main(<4 x i32> inreg %buf, i32 inreg %group, i32 %tid) {
entry:
  %gt = shl i32 %group, 7
  %gid = add i32 %gt, %tid
  %addr = shl i32 %gid, 2
  %x = call i32 @llvm.amdgcn.raw.buffer.load.i32(<4 x i32> %buf, i32 %addr, i32 0, i32 0)
  %odd = and i32 %x, 1
  %c = icmp ne i32 %odd, 0
  %b = call i64 @llvm.amdgcn.ballot.i64(i1 %c)
  %n = call i64 @llvm.ctpop.i64(i64 %b)
  %f = call i64 @llvm.cttz.i64(i64 %b, i1 false)
  %n32 = trunc i64 %n to i32
  %f32 = trunc i64 %f to i32
  %r = call i32 @llvm.amdgcn.readlane.i32(i32 %x, i32 40)
  %o3 = mul i32 %gid, 12
  %out = add i32 %o3, 1024
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %n32, <4 x i32> %buf, i32 %out, i32 0, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %f32, <4 x i32> %buf, i32 %out, i32 4, i32 0)
  call void @llvm.amdgcn.raw.buffer.store.i32(i32 %r, <4 x i32> %buf, i32 %out, i32 8, i32 0)
  ret void
}
