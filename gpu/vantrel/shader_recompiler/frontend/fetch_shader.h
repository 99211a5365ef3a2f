// The vertex fetch subroutine: a guest vertex shader calls it to load its
// attributes. The subroutine is never translated; its fixed pattern is
// recognised and recorded here, and the translator reads the host's vertex
// inputs instead. Parsing reads guest memory; a snapshot captures the parse
// and the descriptors for compiles that run without that memory.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/resource.h"

namespace Shader {
struct Info;
}

namespace Shader::Gcn {

struct VertexAttribute {
    u8 semantic;      // read from Param0 + semantic
    u8 dest_vgpr;     // first of the four VGPRs that receive it
    u8 num_components;
    u8 sgpr_base;     // user-data SGPR of the descriptor table; 104: in the user data
    u8 dword_offset;  // of the descriptor in the table or the user data
    u8 index_vgpr;    // 0 vertex, 1 and 2 instance by step rate 0 and 1, 3 instance
    u8 byte_offset;   // added to the descriptor's base
    u8 data_format;   // override; 0 none
    u8 number_format; // override, with a data-format override only

    // The vertex-buffer descriptor, with the offset and overrides applied.
    [[nodiscard]] AmdGpu::Buffer GetSharp(const Info& info) const;
    // The same without a stop: nothing when the descriptor cannot be read
    // (a draw preparation worker's user data may be stale).
    [[nodiscard]] std::optional<AmdGpu::Buffer> TryGetSharp(const Info& info) const;
    bool operator==(const VertexAttribute&) const = default;
};
static_assert(sizeof(VertexAttribute) == 9);

struct FetchShaderData {
    // Bytes of the subroutine up to and including its S_SETPC_B64.
    u32 code_size = 0;
    std::vector<VertexAttribute> attributes;
    // The user-data SGPRs the subroutine adds to the vertex and the instance
    // index itself; 0xFF when it adds none.
    u8 vertex_offset_sgpr = 0xFF;
    u8 instance_offset_sgpr = 0xFF;
    bool operator==(const FetchShaderData&) const = default;
};

// The subroutine's code address: user-data dwords sgpr_base (low) and
// sgpr_base + 1, from the thread's user-data snapshot of `info` if any.
[[nodiscard]] const u32* GetFetchShaderCode(const Info& info, u32 sgpr_base);

// The parse of `info`'s fetch subroutine, or nothing without one. Guest
// memory is read under the runtime's fault recovery: unreadable code or a
// subroutine that does not end fails the compile.
[[nodiscard]] std::optional<FetchShaderData> ParseFetchShader(const Info& info);
// The same without a stop: nothing also when the code cannot be read, does
// not end or does not follow the pattern (a worker's registers may be stale).
[[nodiscard]] std::optional<FetchShaderData> TryParseFetchShader(const Info& info);

struct FetchShaderSnapshot {
    const Info* info = nullptr;
    std::optional<FetchShaderData> fetch_data;
    std::vector<AmdGpu::Buffer> sharps; // one per attribute, in order

    void Capture(const Info& info);
};

// Installs a snapshot for the calling thread while it lives; scopes nest.
class ScopedFetchShaderSnapshot {
public:
    explicit ScopedFetchShaderSnapshot(const FetchShaderSnapshot& snapshot);
    ~ScopedFetchShaderSnapshot();
    ScopedFetchShaderSnapshot(const ScopedFetchShaderSnapshot&) = delete;
    ScopedFetchShaderSnapshot& operator=(const ScopedFetchShaderSnapshot&) = delete;

private:
    const FetchShaderSnapshot* previous;
};

// Copies guest code words under the runtime's fault recovery; false when
// they are not readable.
[[nodiscard]] bool ReadGuestCode(const u32* address, std::span<u32> out);

// Diagnostics of the calling thread's parse cache: how many subroutines it
// decoded and how many entries the cache holds.
[[nodiscard]] u64 FetchShaderDecodeCount();
[[nodiscard]] std::size_t FetchShaderCacheSize();

} // namespace Shader::Gcn
