/*
 * Walks the guest subroutine that loads vertex attributes, turns it into a FetchShaderData, and
 * finds the buffer descriptor behind an attribute. A parse takes the code address from the user
 * data, tries a per-thread cache that is compared with current memory, and decodes on a miss.
 * Descriptors are read separately, through the user-data location stored in the attribute. An
 * installed FetchShaderSnapshot replaces both steps for its own Info, so captured values stay in
 * use even if guest memory changes. Parsing and descriptor reads both have a fatal form and one
 * that returns empty.
 */
#include "shader_recompiler/frontend/fetch_shader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>

#include <setjmp.h>
#include <unistd.h>

#include <tsl/hopscotch_map.h>

#include "common/assert.h"
#include "core/guarded_access.h"
#include "runtime_interface.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/info.h"

namespace Shader::Gcn {

namespace {

// A subroutine that has not returned by then is no fetch subroutine.
constexpr u32 MaxInstructions = 1024;
// The cache is emptied when it would grow past this many entries.
constexpr std::size_t MaxCacheEntries = 4096;
// Bounds the register table in Decode. The same value in an attribute's sgpr_base makes ReadSharp
// take the descriptor from the user data itself.
constexpr u32 NumSgprRecords = 104;

// The code words are kept beside the result so that a later hit can be compared with what guest
// memory holds then.
struct CacheEntry {
    std::vector<u32> code;
    FetchShaderData data;
};

// Snapshot, cache and counter are per thread, so they need no lock, and a snapshot installed on
// one thread is invisible to the others.
thread_local const FetchShaderSnapshot* current_snapshot = nullptr;
thread_local tsl::hopscotch_map<u64, CacheEntry> parse_cache;
thread_local u64 decode_count = 0;

// The guest code from `base`, read page by page as the decoder needs it.
class GuestCode {
public:
    explicit GuestCode(const u32* base_) : base{base_} {}

    // At least `count` dwords; false when they are not all readable.
    bool Ensure(std::size_t count) {
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        while (words.size() < count) {
            const auto address = reinterpret_cast<std::uintptr_t>(base + words.size());
            // Reads stop at a page boundary, so an unmapped next page cannot fail words that
            // exist. With 4096-byte pages and an address ending in 0xFF8, this gives (4096 - 4088)
            // / 4 = 2 dwords. The minimum of 1 below keeps the loop advancing when fewer than 4
            // bytes are left in the page.
            const std::size_t to_page_end = (page - address % page) / 4;
            const std::size_t take = std::max<std::size_t>(to_page_end, 1);
            const std::size_t old = words.size();
            words.resize(old + take);
            if (!Core::GuardedRead(words.data() + old, base + old, take * 4)) {
                // Drops only the failed chunk. Words from earlier chunks stay usable, which Decode
                // relies on when it asks for more than it strictly needs.
                words.resize(old);
                return false;
            }
        }
        return true;
    }

    const u32* base;
    // A copy in which words[i] is the dword at base[i]. Ensure may reallocate it, so pointers into
    // it last only until the next call.
    std::vector<u32> words;
};

// The snapshot is matched by the address of the Info, not by its contents. The returned span owns
// nothing and must not outlive its source.
std::span<const u32> UserDataOf(const Info& info) {
    const u32 count = std::min(Info::num_ud_snapshots, NumUdSnapshots);
    for (u32 i = 0; i < count; ++i) {
        const UserDataSnapshot& snapshot = Info::ud_snapshots[i];
        if (snapshot.info == &info) {
            return {snapshot.user_data, static_cast<std::size_t>(snapshot.user_data_count)};
        }
    }
    return info.user_data;
}

u64 UserData64(std::span<const u32> ud, u32 reg) {
    // Widening to 64 bits keeps reg + 1 from wrapping to 0. This check ignores the non-fatal mode,
    // so Parse and ReadSharp test the range themselves first.
    ASSERT_MSG(u64{reg} + 1 < ud.size(), "User-data register {} out of range", reg);
    return ud[reg] | (u64{ud[reg + 1]} << 32);
}

// Code the parse cannot take: a stop (or, in a compile, a failed compile)
// when `fatal`, otherwise an empty result.
#define KW_FETCH_REQUIRE(fatal, expr, ...)              \
    do {                                                \
        if (!(expr)) [[unlikely]] {                     \
            if (fatal) {                                \
                KW_ASSERT_FAIL(__VA_ARGS__);            \
            }                                           \
            return std::nullopt;                        \
        }                                               \
    } while (0)

// Goes straight through the code, following no branches, until S_SETPC_B64. The fatal flag governs
// only the checks written here; decodeInstruction reports bad words in its own way.
std::optional<FetchShaderData> Decode(GuestCode& code, bool fatal) {
    FetchShaderData data;
    struct SgprRecord {
        u32 dword_offset = 0;
        u32 sgpr_base = 0;
    };
    std::array<SgprRecord, NumSgprRecords> table{};
    u32 semantic = 0;
    u32 pos = 0;
    GcnDecodeContext decoder;
    ++decode_count;
    for (u32 n = 0;; ++n) {
        KW_FETCH_REQUIRE(fatal, n < MaxInstructions,
                         "Assertion Failed!\nFetch shader at {:#x} does not return within {} instructions",
                         reinterpret_cast<std::uintptr_t>(code.base), MaxInstructions);
        // The longest instruction has three dwords; the memory past the
        // first two need not exist if the instruction is shorter.
        KW_FETCH_REQUIRE(fatal, code.Ensure(pos + 1), "Assertion Failed!\nFetch shader code at {:#x} is not readable",
                         reinterpret_cast<std::uintptr_t>(code.base + pos));
        if (!code.Ensure(pos + 3)) {
            // The result can be ignored: the first dword is already present, and the slice ends at
            // the words actually read, so the decoder cannot run past them.
            code.Ensure(pos + 2);
        }
        GcnCodeSlice slice{code.words.data() + pos, code.words.data() + code.words.size()};
        const GcnInst inst = decoder.decodeInstruction(slice);
        pos += inst.length / 4;
        // Counted before the return test, so code_size, in bytes, includes the final S_SETPC_B64.
        data.code_size += inst.length;
        if (inst.opcode == Opcode::S_SETPC_B64) {
            break;
        }
        if (inst.inst_class == 50) {
            const u32 dst = inst.dst[0].code;
            KW_FETCH_REQUIRE(fatal, dst < NumSgprRecords, "Assertion Failed!\nFetch shader loads into SGPR {}", dst);
            // Remembers where the value in register dst was loaded from. The source code counts
            // register pairs, so code 1 means user-data registers 2 and 3. A later load into the
            // same register replaces the record without changing attributes already emitted.
            table[dst] = {static_cast<u32>(inst.control & 0xFF), inst.src[0].code * 2};
        } else if (inst.opcode == Opcode::V_ADD_I32) {
            const u32 dst = inst.dst[0].code;
            // The destination register tells the two offsets apart: 0 is the vertex offset, 3 the
            // instance offset, and any other value is rejected.
            if (dst == 0) {
                data.vertex_offset_sgpr = static_cast<u8>(inst.src[0].code);
            } else {
                KW_FETCH_REQUIRE(fatal, dst == 3, "Unreachable code!");
                data.instance_offset_sgpr = static_cast<u8>(inst.src[0].code);
            }
        } else if (inst.inst_class == 53) {
            // The descriptor operand counts groups of four registers: code 2 starts at register 8,
            // and table[8] then says where that descriptor came from. The load must therefore come
            // before this instruction.
            const u32 resource = inst.src[2].code * 4;
            KW_FETCH_REQUIRE(fatal, resource < NumSgprRecords,
                             "Assertion Failed!\nFetch shader reads a descriptor from SGPR {}", resource);
            const bool typed = inst.opcode >= Opcode::TBUFFER_LOAD_FORMAT_X && inst.opcode <= Opcode::TBUFFER_LOAD_FORMAT_XYZW;
            // Semantics are numbered from 0 in the order these instructions appear. A data_format
            // of 0 tells ReadSharp to keep the format held in the descriptor.
            data.attributes.push_back({
                .semantic = static_cast<u8>(semantic++),
                .dest_vgpr = static_cast<u8>(inst.src[1].code),
                .num_components = static_cast<u8>((inst.control >> 56) & 0x7),
                .sgpr_base = static_cast<u8>(table[resource].sgpr_base),
                .dword_offset = static_cast<u8>(table[resource].dword_offset),
                .index_vgpr = static_cast<u8>(inst.src[0].code),
                .byte_offset = static_cast<u8>(inst.control & 0xFF),
                .data_format = typed ? static_cast<u8>((inst.control >> 19) & 0xF) : u8{0},
                .number_format = typed ? static_cast<u8>((inst.control >> 23) & 0x7) : u8{0},
            });
        }
    }
    // Cuts off words read ahead, so the cache compares only the subroutine and unrelated changes
    // later in the page do not force a new decode.
    code.words.resize(pos);
    return data;
}

bool SameAttribute(const VertexAttribute& a, const VertexAttribute& b) {
    return a.semantic == b.semantic && a.dest_vgpr == b.dest_vgpr && a.num_components == b.num_components &&
           a.sgpr_base == b.sgpr_base && a.dword_offset == b.dword_offset && a.index_vgpr == b.index_vgpr;
}

} // namespace

// Asserts when the register pair is outside the user data. The address is not checked for
// readability here.
const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base) {
    return reinterpret_cast<const u32*>(static_cast<std::uintptr_t>(UserData64(UserDataOf(info), sgpr_base)));
}

namespace {

std::optional<FetchShaderData> Parse(const Info& info, bool fatal) {
    if (current_snapshot && current_snapshot->info == &info) {
        // Returned even when empty: a snapshot without fetch data is an answer, not a reason to
        // look at guest memory.
        return current_snapshot->fetch_data;
    }
    if (!info.has_fetch_shader) {
        return std::nullopt;
    }
    const std::span<const u32> ud = UserDataOf(info);
    KW_FETCH_REQUIRE(fatal, u64{info.fetch_shader_sgpr} + 1 < ud.size(),
                     "Assertion Failed!\nUser-data register {} out of range", info.fetch_shader_sgpr);
    const u32* address = GetFetchShaderCode(info, info.fetch_shader_sgpr);
    const u64 key = reinterpret_cast<std::uintptr_t>(address);
    // Bit 1 of the flags turns off cache lookups only; results are still stored below.
    const bool use_cache =
        (std::atomic_ref<u64>{runtime_disabled_optimizations}.load(std::memory_order_relaxed) & 2) == 0;
    if (const auto it = parse_cache.find(key); use_cache && it != parse_cache.end()) {
        // Code rewritten at the same address is parsed again.
        std::vector<u32> current(it->second.code.size());
        // An unreadable or changed range falls through to a full decode, which reports any failure
        // according to the fatal flag.
        if (Core::GuardedRead(current.data(), address, current.size() * 4) && current == it->second.code) {
            return it->second.data;
        }
    }
    GuestCode code{address};
    std::optional<FetchShaderData> data = Decode(code, fatal);
    if (!data) {
        return std::nullopt;
    }
    if (parse_cache.size() >= MaxCacheEntries) {
        parse_cache.clear();
    }
    // Replaces a stale entry for the same address. Failed parses returned earlier and are never
    // stored.
    parse_cache.insert_or_assign(key, CacheEntry{std::move(code.words), *data});
    return data;
}

} // namespace

std::optional<FetchShaderData> ParseFetchShader(const Info& info) {
    return Parse(info, true);
}

std::optional<FetchShaderData> TryParseFetchShader(const Info& info) {
    return Parse(info, false);
}

namespace {

// The installed snapshot's descriptor of the attribute; null without a
// snapshot of `info`, and `missing` set when the snapshot lacks it.
const AmdGpu::Buffer* SnapshotSharp(const VertexAttribute& attribute, const Info& info, bool& missing) {
    missing = false;
    if (!current_snapshot || current_snapshot->info != &info || !current_snapshot->fetch_data) {
        return nullptr;
    }
    const auto& attributes = current_snapshot->fetch_data->attributes;
    for (std::size_t i = 0; i < attributes.size(); ++i) {
        if (SameAttribute(attributes[i], attribute)) {
            // The index works for both lists because Capture pushes one descriptor per attribute,
            // in attribute order.
            return &current_snapshot->sharps.at(i);
        }
    }
    missing = true;
    return nullptr;
}

// The attribute's descriptor as it reads from the user data or its table.
std::optional<AmdGpu::Buffer> ReadSharp(const VertexAttribute& attribute, const Info& info, bool fatal) {
    const std::span<const u32> ud = UserDataOf(info);
    std::array<u32, 4> dwords{};
    if (attribute.sgpr_base == NumSgprRecords) {
        KW_FETCH_REQUIRE(fatal, attribute.dword_offset + 4u <= ud.size(),
                         "Assertion Failed!\nVertex buffer descriptor at user data {} out of range",
                         attribute.dword_offset);
        std::copy_n(ud.begin() + attribute.dword_offset, 4, dwords.begin());
    } else {
        KW_FETCH_REQUIRE(fatal, u64{attribute.sgpr_base} + 1 < ud.size(),
                         "Assertion Failed!\nUser-data register {} out of range", attribute.sgpr_base);
        // Only the low 48 bits of the register pair form the table address. The offset added below
        // counts dwords, so 4 moves 16 bytes.
        const u64 table = UserData64(ud, attribute.sgpr_base) & ((u64{1} << 48) - 1);
        const auto* source = reinterpret_cast<const u32*>(static_cast<std::uintptr_t>(table)) + attribute.dword_offset;
        KW_FETCH_REQUIRE(fatal, Core::GuardedRead(dwords.data(), source, sizeof(dwords)),
                         "Assertion Failed!\nVertex buffer descriptor at {:#x} is not readable",
                         reinterpret_cast<std::uintptr_t>(source));
    }
    AmdGpu::Buffer buffer;
    std::memcpy(&buffer, dwords.data(), sizeof(buffer));
    // The sum wraps within 40 bits: base 0xFFFFFFFFF0 plus 0x20 becomes 0x10.
    buffer.base_address = (buffer.base_address + attribute.byte_offset) & ((u64{1} << 40) - 1);
    if (attribute.data_format != 0) {
        buffer.data_format = attribute.data_format & 0xF;
        buffer.num_format = attribute.number_format & 0x7;
    }
    return buffer;
}

} // namespace

AmdGpu::Buffer VertexAttribute::GetSharp(const Info& info) const {
    bool missing = false;
    if (const AmdGpu::Buffer* sharp = SnapshotSharp(*this, info, missing)) {
        return *sharp;
    }
    if (missing) {
        UNREACHABLE_MSG("Fetch attribute missing from compiler snapshot");
    }
    // Dereferencing without a test relies on KW_ASSERT_FAIL not returning, since the macro would
    // otherwise yield an empty result.
    return *ReadSharp(*this, info, true);
}

std::optional<AmdGpu::Buffer> VertexAttribute::TryGetSharp(const Info& info) const {
    bool missing = false;
    if (const AmdGpu::Buffer* sharp = SnapshotSharp(*this, info, missing)) {
        return *sharp;
    }
    if (missing) {
        return std::nullopt;
    }
    return ReadSharp(*this, info, false);
}

// Stores the address of the Info, which later lookups compare, so that object must stay alive and
// in place while the snapshot is used.
void FetchShaderSnapshot::Capture(const Info& info_) {
    info = &info_;
    fetch_data = ParseFetchShader(info_);
    sharps.clear();
    if (fetch_data) {
        for (const VertexAttribute& attribute : fetch_data->attributes) {
            sharps.push_back(attribute.GetSharp(info_));
        }
    }
}

// Scopes nest: the earlier snapshot is saved here and restored by the destructor. The object must
// end on the same thread, in reverse order of construction, and the snapshot must outlive it.
ScopedFetchShaderSnapshot::ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot)
    : previous{current_snapshot} {
    current_snapshot = &snapshot;
}

ScopedFetchShaderSnapshot::~ScopedFetchShaderSnapshot() { current_snapshot = previous; }

bool ReadGuestCode(const u32* address, std::span<u32> out) {
    return Core::GuardedRead(out.data(), address, out.size_bytes());
}

// Counts decodes started on the calling thread, including ones that fail; cache hits do not raise
// it.
u64 FetchShaderDecodeCount() { return decode_count; }

std::size_t FetchShaderCacheSize() { return parse_cache.size(); }

} // namespace Shader::Gcn
