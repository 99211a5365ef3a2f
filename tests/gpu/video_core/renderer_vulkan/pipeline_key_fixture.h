// A register file, guest shader binaries in host memory and a program
// resolver with fixed answers, for the key builders and the runtime infos.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "guest_binary_info.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_key.h"

namespace Vulkan::Test {

// Gives tests of the key builders a bound vertex and pixel shader whose register addresses lead to
// real records in host memory. The hash in such a record is what the resolver is asked for, and
// the fake resolver looks it up in a table, notes the call and moves the bindings by a fixed
// amount. The fixture owns the registers, the shader memory and the infos that the table points
// to, so they live as long as the test. Tests change registers through the setters, build a key,
// then inspect the recorded calls.
template <typename F>
std::string Captured(F&& body) {
    // The test library allows one stderr capture at a time, so the body must not start its own.
    testing::internal::CaptureStderr();
    std::forward<F>(body)();
    return testing::internal::GetCapturedStderr();
}

inline std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search resumes one character after each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

// One guest shader: a few code dwords followed by its binary-info record,
// 256-byte aligned as program addresses are.
class GuestShader {
public:
    explicit GuestShader(u64 hash, bool jump = false) {
        // The size must be a multiple of the alignment, and 1024 is four times 256. The alignment
        // also matters to BindProgram, which drops the low eight address bits.
        words = static_cast<u32*>(std::aligned_alloc(256, kBytes));
        std::memset(words, 0, kBytes);
        constexpr u32 kCodeDwords = 8;
        // Dword 16 is byte 64, past the 32 bytes of code that the record declares. The record sits
        // there with or without the jump; only the first two dwords differ.
        u32 record_dword = 16;
        if (jump) {
            words[0] = 0xBEEB03FF;
            words[1] = 7; // record at 4 * (2 * 7 + 2) = 64 bytes
        }
        kwtest::WriteBinaryInfo(words + record_dword, kCodeDwords * 4, hash);
    }
    ~GuestShader() { std::free(words); }
    GuestShader(const GuestShader&) = delete;
    GuestShader& operator=(const GuestShader&) = delete;

    u64 Address() const { return reinterpret_cast<u64>(words); }

private:
    static constexpr std::size_t kBytes = 1024;
    u32* words;
};

// Fixed answers by shader hash; records every call.
class FakeResolver : public ProgramResolver {
public:
    struct Answer {
        // Not owned; the pointed-to info must outlive the resolver's use of it.
        Shader::Info* info = nullptr; // null: not ready
        u64 permutation_hash = 0;
        std::optional<Shader::Gcn::FetchShaderData> fetch;
        // Binding advance of the stage.
        u32 advance = 0;
    };
    struct Call {
        Shader::HwStage hw;
        Shader::SwStage sw;
        u64 hash;
        Shader::Backend::Bindings bindings_before;
        // Kept for its identity, so a test can tell whether several stages were handed the same
        // bindings object.
        const Shader::Backend::Bindings* bindings_object;
    };

    StageProgram GetProgram(PipelineSelection&, Shader::HwStage hw, Shader::SwStage sw,
                            const Shader::ShaderParams& params, Shader::Backend::Bindings& bindings) override {
        // Recorded before the lookup and before the advance, so calls that find no program are
        // listed too and bindings_before holds the incoming values.
        calls.push_back({hw, sw, params.hash, bindings, &bindings});
        const auto it = answers.find(params.hash);
        if (it == answers.end() || it->second.info == nullptr) {
            // An unknown hash and a null info both give an empty program, and the bindings stay as
            // they were.
            return {};
        }
        // Written through the caller's reference: with an advance of 1, a stage that came in at
        // binding 4 leaves 5 for whoever uses the object next.
        bindings.binding += it->second.advance;
        return {it->second.info, vk::ShaderModule{}, it->second.fetch, it->second.permutation_hash};
    }
    AmdGpu::Buffer GetVertexSharp(const Shader::Info&, const Shader::Gcn::VertexAttribute& attribute) override {
        // The semantic is the index into sharps; one past the end yields a zeroed buffer
        // descriptor rather than a failure.
        return attribute.semantic < sharps.size() ? sharps[attribute.semantic] : AmdGpu::Buffer{};
    }

    std::map<u64, Answer> answers;
    std::vector<AmdGpu::Buffer> sharps;
    std::vector<Call> calls;
};

// A register file with a vertex and a pixel shader bound.
class KeyFixture : public ::testing::Test {
public:
    // These hashes go into the shader records and also key the resolver's answers, so both uses
    // must agree or the lookup finds nothing.
    static constexpr u64 kVsHash = 0x1111;
    static constexpr u64 kPsHash = 0x2222;

    KeyFixture() : regs_storage{std::make_unique<AmdGpu::Regs>()}, regs{*regs_storage} { Reset(); }

    // A vertex and a pixel shader bound, one colour-writing mode, triangles.
    void Reset() {
        // Clearing comes first, since the program addresses and the draw state below are written
        // into the same register array.
        regs.reg_array.fill(0);
        selection = PipelineSelection{};
        vs_info = Shader::Info{};
        ps_info = Shader::Info{};
        resolver.answers.clear();
        resolver.calls.clear();
        // Replacing the selection above also dropped its register pointer, so it is set again
        // here.
        selection.regs = &regs;
        vs_info.stage = Shader::HwStage::Vertex;
        vs_info.l_stage = Shader::SwStage::Vertex;
        vs_info.pgm_hash = kVsHash;
        ps_info.stage = Shader::HwStage::Fragment;
        ps_info.l_stage = Shader::SwStage::Fragment;
        ps_info.pgm_hash = kPsHash;
        ps_info.mrt_mask = 0x1;
        BindProgram(Shader::HwStage::Vertex, vs);
        BindProgram(Shader::HwStage::Fragment, ps);
        // In order: info, permutation hash, no fetch data, and the binding advance. The two stages
        // have different hashes and advances, so swapped stages show up.
        resolver.answers[kVsHash] = {&vs_info, 0xA1, std::nullopt, 1};
        resolver.answers[kPsHash] = {&ps_info, 0xB2, std::nullopt, 2};
        regs.Get<AmdGpu::Reg::CB_COLOR_CONTROL>().mode = 1;
        regs.Get<AmdGpu::Reg::VGT_PRIMITIVE_TYPE>().prim_type = 4;
    }

    void BindProgram(Shader::HwStage hw, const GuestShader& shader) {
        auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(hw));
        // The low register takes address bits 8 to 39 and the high one the bits from 40 up:
        // 0x12345678900 splits into 0x23456789 and 0x1.
        program.address_lo = u32(shader.Address() >> 8);
        program.address_hi = u32(shader.Address() >> 40);
    }

    // Colour target j: a base address, a format and a write mask.
    void SetTarget(u32 j, u32 format, u32 number_type = 0, u32 mask = 0xF, u32 comp_swap = 0) {
        auto& cb = regs.Get<AmdGpu::Reg::CB_COLOR_BASE>(j);
        cb.base_address = 0x1000 + j;
        cb.info.format = format;
        cb.info.number_type = number_type;
        cb.info.comp_swap = comp_swap;
        auto& target_mask = regs.Get<AmdGpu::Reg::CB_TARGET_MASK>().raw;
        // Replaces only target j's four bits. With j = 1 and mask 0x3, an old value of 0xFF
        // becomes 0x3F. A mask above 0xF would spill into the next target.
        target_mask = (target_mask & ~(0xFu << (4 * j))) | (mask << (4 * j));
    }

    void SetDepth(u32 format = 3) {
        auto& db = regs.Get<AmdGpu::Reg::DB_Z_INFO>();
        db.z_read_base = 0x4000;
        db.z_info.format = format;
    }

    PipelineKeyBuilder Builder(KeyDeviceCaps caps = {}, KeySwitches switches = {}) {
        return PipelineKeyBuilder{caps, resolver, switches};
    }

    std::unique_ptr<AmdGpu::Regs> regs_storage;
    // Refers into regs_storage, which must therefore stay declared before it.
    AmdGpu::Regs& regs;
    PipelineSelection selection;
    GuestShader vs{kVsHash};
    // Uses the jump form while vs does not, so the pair covers both code headers.
    GuestShader ps{kPsHash, true};
    Shader::Info vs_info;
    Shader::Info ps_info;
    FakeResolver resolver;
};

} // namespace Vulkan::Test
