// The process's executable buffer of resource-table walkers: generated or
// reloaded x86-64 code is copied in once and stays at its address for the
// life of the process.
#pragma once

#include "common/types.h"

namespace Shader {

// The buffer is one fixed region of this many bytes; it never moves or grows.
constexpr u64 WalkerBufferBytes = 0x2000000;

// Copies size bytes of machine code into the walker buffer and returns the
// copy's entry address; null for an empty code, when the buffer is full or
// when the system refuses the memory. Safe from any thread.
void* RegisterWalkerCode(const void* code, u64 size);

// The bytes of the buffer's used part from address on; 0 when address lies
// outside it. Takes no lock, so a fault handler may ask.
[[nodiscard]] u64 WalkerCodeBytesFrom(const void* address);

// Replaces the 8-byte-aligned qword of walker code at address with
// `replacement` in one atomic store, provided it still holds `expected`, so
// threads running that code see either the old or the new instructions.
// False when the qword has changed meanwhile or lies outside the buffer.
// Takes no lock.
bool ReplaceWalkerQword(const void* address, u64 expected, u64 replacement);

// While alive, walker faults on this thread are not repaired but left to the
// runtime's recovery: the first run at compile time fails the compile
// instead of flattening zeros.
class ScopedWalkerFaultsFailCompile {
public:
    ScopedWalkerFaultsFailCompile() noexcept;
    ~ScopedWalkerFaultsFailCompile();
    ScopedWalkerFaultsFailCompile(const ScopedWalkerFaultsFailCompile&) = delete;
    ScopedWalkerFaultsFailCompile& operator=(const ScopedWalkerFaultsFailCompile&) = delete;

private:
    bool previous;
};

// Whether such a scope is alive on the calling thread; a fault handler may ask.
[[nodiscard]] bool WalkerFaultsFailCompile() noexcept;

} // namespace Shader
