// Builds PM4 command buffers for tests, the fuzz target and the benchmark.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <sys/mman.h>

#include "video_core/amdgpu/pm4_opcodes.h"

// Each method appends one whole packet to dw and returns the builder, so calls chain in stream
// order. Appending can move dw's storage, so take a pointer into it only once the stream is
// complete.
struct Pm4Builder {
    std::vector<u32> dw;

    // The length given to MakeType3Header is the number of body dwords, without the header itself.
    Pm4Builder& Packet(AmdGpu::PM4ItOpcode op, std::initializer_list<u32> body) {
        dw.push_back(AmdGpu::MakeType3Header(op, static_cast<u32>(body.size())));
        dw.insert(dw.end(), body);
        return *this;
    }
    static u32 Lo(const void* p) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p)); }
    static u32 Hi(const void* p) { return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p) >> 32); }

    // The body is three dwords (control, low and high address) plus the data, so two values make a
    // body of 5 and a packet of 6 dwords.
    Pm4Builder& WriteData(void* dst, std::initializer_list<u32> data) {
        dw.push_back(AmdGpu::MakeType3Header(AmdGpu::PM4ItOpcode::WriteData, 3 + static_cast<u32>(data.size())));
        dw.insert(dw.end(), {5u << 8, Lo(dst), Hi(dst)});
        dw.insert(dw.end(), data);
        return *this;
    }
    // The top three bits choose the action: 6 << 29 = 0xC0000000 signals, 7 << 29 = 0xE0000000
    // waits. Only 8 bits of the high address fit beside them, so sem must lie below 2^40 or its
    // address is cut.
    Pm4Builder& MemSemaphore(void* sem, bool signal) {
        return Packet(AmdGpu::PM4ItOpcode::MemSemaphore, {Lo(sem), (Hi(sem) & 0xFF) | (signal ? 6u << 29 : 7u << 29)});
    }
    // The packet holds only ib's address and its size in dwords, so ib must outlive the packet's
    // execution and must not grow after this call.
    Pm4Builder& IndirectBuffer(const std::vector<u32>& ib) {
        return Packet(AmdGpu::PM4ItOpcode::IndirectBuffer,
                      {Lo(ib.data()), Hi(ib.data()), static_cast<u32>(ib.size())});
    }
    Pm4Builder& CondExec(const void* flag, u32 skip) {
        return Packet(AmdGpu::PM4ItOpcode::CondExec, {Lo(flag), Hi(flag) & 0xFFFF, skip});
    }
    // WAIT_REG_MEM on memory: function 3 (equal) on the masked value.
    Pm4Builder& WaitMemEqual(const void* addr, u32 reference) {
        return Packet(AmdGpu::PM4ItOpcode::WaitRegMem, {0x10u | 3u, Lo(addr), Hi(addr), reference, 0xFFFFFFFFu, 10});
    }
    // EVENT_WRITE_EOP (bottom of pipe) with its selects and 64-bit data.
    Pm4Builder& Eop(const void* addr, u32 data_sel, u32 int_sel, u64 data) {
        // The high address shares its dword with both selects, hence the mask. With data_sel 2 and
        // int_sel 1 the selects add 0x41000000; an int_sel of 32 or more would run into data_sel.
        return Packet(AmdGpu::PM4ItOpcode::EventWriteEop,
                      {0x28, Lo(addr), (Hi(addr) & 0xFFFF) | int_sel << 24 | data_sel << 29, static_cast<u32>(data),
                       static_cast<u32>(data >> 32)});
    }
    Pm4Builder& Eos(const void* addr, u32 command, u32 data) {
        return Packet(AmdGpu::PM4ItOpcode::EventWriteEos, {0x2F, Lo(addr), (Hi(addr) & 0xFFFF) | command << 29, data});
    }
    // RELEASE_MEM (compute queues) with its selects and 64-bit data.
    Pm4Builder& ReleaseMem(const void* addr, u32 data_sel, u32 int_sel, u64 data) {
        // Here the selects have a dword of their own ahead of the address, so the high half goes
        // in unmasked, unlike in Eop.
        return Packet(AmdGpu::PM4ItOpcode::ReleaseMem, {0x28, int_sel << 24 | data_sel << 29, Lo(addr), Hi(addr),
                                                        static_cast<u32>(data), static_cast<u32>(data >> 32)});
    }
    // The offset counts from the start of the opcode's own register space and is not an absolute
    // register number.
    Pm4Builder& SetReg(AmdGpu::PM4ItOpcode op, u32 offset, std::initializer_list<u32> values) {
        dw.push_back(AmdGpu::MakeType3Header(op, 1 + static_cast<u32>(values.size())));
        dw.push_back(offset);
        dw.insert(dw.end(), values);
        return *this;
    }
};

// Memory below 4 GiB, where the console's 40-bit guest addresses (the
// semaphores') can reach it.
struct LowArena {
    static constexpr std::size_t kBytes = 1 << 20;
    // Anonymous pages start out zeroed, so flags and labels placed here read 0 until something
    // writes them.
    void* base = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    LowArena() = default;
    // The destructor unmaps the block, so a copy would unmap it a second time.
    LowArena(const LowArena&) = delete;
    LowArena& operator=(const LowArena&) = delete;
    ~LowArena() { munmap(base, kBytes); }
    // The offset is in bytes, whatever T is. The caller keeps it aligned for T and the object
    // within kBytes; the pointer dies with the arena.
    template <typename T>
    T* At(std::size_t byte_offset) const { return reinterpret_cast<T*>(static_cast<unsigned char*>(base) + byte_offset); }
};
