// The graphics lookup's answer for a draw whose state equals one of the last
// found ones: the register words its key reads, the shaders' records, their
// flattened user data and vertex descriptors are compared instead of
// building the key again.
#include <algorithm>
#include <cstring>

#include "shader_recompiler/motion_vectors.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_last_graphics.h"
#include "video_core/renderer_vulkan/pipeline_cache/vk_pipeline_shader_search.h"

namespace Vulkan {

namespace {

// Adds up the lengths of the register windows; windows of 3 and 5 words would give 8.
constexpr u32 WindowWords() {
    u32 words = 0;
    for (const auto& window : LastGraphicsState::kWindows) {
        words += window.count;
    }
    return words;
}
// SameWords and StoreWords walk the word array by window lengths without a bounds check, so the
// sum has to equal the array's size.
static_assert(WindowWords() == LastGraphicsState::kWords);

// A pipeline's state stored this many times in a row without answering a
// lookup is stored again only on every 16th.
constexpr u32 kStoresBeforeBackOff = 2;
constexpr u32 kStoreEveryWhileBackedOff = 16;

// The pipelines of the last lookups, newest first.
void NoteFound(LastGraphicsLookup& last, GraphicsPipeline* pipeline) {
    // A pipeline found again straight away leaves the list alone. Otherwise the entries move back
    // one place and the oldest drops out, so a pipeline can stand in the list twice, as after A,
    // B, A. RememberGraphics may also put null here.
    if (last.found[0] != pipeline) {
        std::copy_backward(last.found.begin(), last.found.end() - 1, last.found.end());
        last.found[0] = pipeline;
    }
}

} // namespace

// Compares window by window against the packed copy. It relies on StoreWords having packed the
// windows in the same order.
bool LastGraphicsState::SameWords(const AmdGpu::Regs& regs) const {
    const u32* stored = words.data();
    for (const Window& window : kWindows) {
        if (std::memcmp(stored, &regs.reg_array[window.first], window.count * sizeof(u32)) != 0) {
            return false;
        }
        stored += window.count;
    }
    return true;
}

void LastGraphicsState::StoreWords(const AmdGpu::Regs& regs) {
    u32* stored = words.data();
    for (const Window& window : kWindows) {
        std::memcpy(stored, &regs.reg_array[window.first], window.count * sizeof(u32));
        stored += window.count;
    }
}

// The states hold raw pointers to pipelines and shader infos; with valid false, no lookup follows
// them. The tick, use and hit values may stay, because a free slot is taken before any of them is
// compared.
void LastGraphicsLookup::Clear() {
    for (State& state : states) {
        state.valid = false;
        state.next = kNone;
    }
    found.fill(nullptr);
    previous = kNone;
}

// Stores the current draw's state for a pipeline that was found without TryLastGraphics. It reads
// the registers, infos and fetch shader from selection, so selection must still describe the same
// draw.
void PipelineCache::RememberGraphics(GraphicsPipeline* pipeline, DrawIndirectParams params) {
    LastGraphicsLookup& last = *last_graphics;
    const u32 previous = last.previous;
    // Reset before the early returns, so that a draw whose state isn't stored breaks the chain.
    // Otherwise the next state would be linked as the follower of one that did not come right
    // before it.
    last.previous = LastGraphicsLookup::kNone;
    // Tested before NoteFound, which puts the pipeline in the list and would make this true for
    // any pipeline. One seen for the first time is thus noted but not stored.
    const bool repeated =
        pipeline != nullptr && std::find(last.found.begin(), last.found.end(), pipeline) != last.found.end();
    NoteFound(last, pipeline);
    const AmdGpu::Regs& regs = *selection.regs;
    // Other stage combinations read more guest state (copy shaders, hull
    // constants) than is compared here.
    if (!repeated || regs.Get<AmdGpu::Reg::VGT_SHADER_STAGES_EN>().raw != 0) {
        return;
    }
    const Shader::Info* vertex = selection.infos[u32(Shader::SwStage::Vertex)];
    if (vertex == nullptr) {
        return;
    }
    // One state a pipeline: the newest takes its place, so that a pipeline
    // drawn with other user data every time keeps one state to compare.
    // Otherwise a free place, else the state unused longest.
    u32 slot = LastGraphicsLookup::kNone;
    for (u32 i = 0; i < LastGraphicsLookup::kStates && slot == LastGraphicsLookup::kNone; ++i) {
        if (last.states[i].valid && last.states[i].pipeline == pipeline) {
            slot = i;
        }
    }
    u32 unused_stores = 0;
    if (slot != LastGraphicsLookup::kNone && last.states[slot].hits == 0) {
        unused_stores = last.states[slot].unused_stores + 1;
        // With no hits, the second store of a pipeline counts 1 and is written, counts 2 to 15 are
        // skipped, 16 is written, 17 to 31 are skipped and 32 is written. A skip keeps the older
        // state valid and saves just the new count.
        if (unused_stores >= kStoresBeforeBackOff && unused_stores % kStoreEveryWhileBackedOff != 0) {
            last.states[slot].unused_stores = unused_stores;
            return;
        }
    }
    for (u32 i = 0; i < LastGraphicsLookup::kStates && slot == LastGraphicsLookup::kNone; ++i) {
        if (!last.states[i].valid) {
            slot = i;
        }
    }
    if (slot == LastGraphicsLookup::kNone) {
        slot = 0;
        for (u32 i = 1; i < LastGraphicsLookup::kStates; ++i) {
            // Ticks grow with each store and hit, so the smallest one marks the state unused
            // longest.
            if (last.states[i].used < last.states[slot].used) {
                slot = i;
            }
        }
    }
    // Links to this slot predicted its old contents, so they are cut before it is filled anew.
    for (LastGraphicsLookup::State& state : last.states) {
        if (state.next == slot) {
            state.next = LastGraphicsLookup::kNone;
        }
    }
    LastGraphicsLookup::State& state = last.states[slot];
    // Stays false until the fields are filled, and is set again as the last of them.
    state.valid = false;
    state.next = LastGraphicsLookup::kNone;
    state.used = ++last.tick;
    state.hits = 0;
    state.unused_stores = unused_stores;
    state.stage_count = 0;
    // A draw without a fragment shader stores one stage, the vertex one; with it there are two.
    for (const Shader::Info* info : {selection.infos[u32(Shader::SwStage::Fragment)], vertex}) {
        if (info == nullptr) {
            continue;
        }
        LastGraphicsLookup::Stage& stage = state.stages[state.stage_count++];
        // The program's own info, which only this thread writes.
        stage.info = const_cast<Shader::Info*>(info);
        stage.address = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(info->stage)).Address();
        stage.binary_hash = info->pgm_hash;
        // A copy is needed, since SameGraphicsState refreshes the info's own buffer in place
        // before comparing.
        stage.flat.assign(info->flattened_ud_buf.begin(), info->flattened_ud_buf.end());
    }
    state.vertex = vertex;
    state.attributes.clear();
    state.sharps.clear();
    // Without a fetch shader both lists stay empty, and the descriptor loop in SameGraphicsState
    // has nothing to compare.
    if (selection.fetch_shader) {
        state.attributes = selection.fetch_shader->attributes;
        for (const Shader::Gcn::VertexAttribute& attribute : state.attributes) {
            state.sharps.push_back(attribute.GetSharp(*vertex));
        }
    }
    state.indirect = params;
    state.positions_address = Shader::MotionVectors::positions_address.load(std::memory_order_relaxed);
    state.StoreWords(regs);
    state.pipeline = pipeline;
    state.valid = true;
    // If the previous state's slot was the one just overwritten, there is no earlier state left to
    // link from.
    if (previous != LastGraphicsLookup::kNone && previous != slot) {
        last.states[previous].next = slot;
    }
    last.previous = slot;
}

// The comparisons that need no shader lookup come first. Past them, the stage loop writes this
// draw's user data and code address into the programs' own infos, and those writes remain even
// when the answer is false.
bool PipelineCache::SameGraphicsState(LastGraphicsState& state, DrawIndirectParams params) {
    const AmdGpu::Regs& regs = *selection.regs;
    if (!(params == state.indirect) ||
        Shader::MotionVectors::positions_address.load(std::memory_order_relaxed) != state.positions_address ||
        !state.SameWords(regs)) {
        return false;
    }
    for (u32 s = 0; s < state.stage_count; ++s) {
        LastGraphicsLookup::Stage& stage = state.stages[s];
        const auto& program = regs.Get<AmdGpu::Reg::SPI_SHADER_PGM_LO>(u32(stage.info->stage));
        // The same address may hold another shader by now.
        const std::optional<ShaderBinaryInfo> binary = TrySearchBinaryInfo(reinterpret_cast<const u32*>(stage.address));
        if (!binary || binary->Hash() != stage.binary_hash) {
            return false;
        }
        Shader::Info& info = *stage.info;
        info.user_data = std::span<const u32>{program.user_data.data(), kUserDataRegs};
        info.pgm_base = stage.address;
        info.RefreshFlatBuf();
        // The size is compared first because the memcmp runs over the stored length and would read
        // past a shorter buffer. Empty buffers count as equal without a memcmp.
        if (info.flattened_ud_buf.size() != stage.flat.size() ||
            (!stage.flat.empty() &&
             std::memcmp(info.flattened_ud_buf.data(), stage.flat.data(), stage.flat.size() * sizeof(u32)) != 0)) {
            return false;
        }
    }
    // Comes after the stage loop, because GetSharp is given the vertex info, which that loop has
    // just pointed at this draw's user data.
    for (std::size_t i = 0; i < state.attributes.size(); ++i) {
        const AmdGpu::Buffer sharp = state.attributes[i].GetSharp(*state.vertex);
        if (std::memcmp(&sharp, &state.sharps[i], sizeof(sharp)) != 0) {
            return false;
        }
    }
    return true;
}

// Returns null when no stored state matches. last.previous is then left as it was, so that
// RememberGraphics can link the state it stores behind it.
GraphicsPipeline* PipelineCache::TryLastGraphics(DrawIndirectParams params) {
    LastGraphicsLookup& last = *last_graphics;
    const u32 previous = last.previous;
    // The state that followed the last one the time before, then the rest.
    const u32 predicted = previous != LastGraphicsLookup::kNone ? last.states[previous].next : previous;
    const auto answer = [&](u32 slot) -> GraphicsPipeline* {
        LastGraphicsLookup::State& state = last.states[slot];
        if (!state.valid || !SameGraphicsState(state, params)) {
            return nullptr;
        }
        // Records the order of draws. When states 0 and 1 answer in turn, 0 gets 1 as its next and
        // 1 gets 0, so from then on the first comparison already hits.
        if (previous != LastGraphicsLookup::kNone) {
            last.states[previous].next = slot;
        }
        state.used = ++last.tick;
        ++state.hits;
        // A hit ends the back-off: the count of unused stores starts again from zero.
        state.unused_stores = 0;
        last.previous = slot;
        NoteFound(last, state.pipeline);
        return state.pipeline;
    };
    if (predicted != LastGraphicsLookup::kNone) {
        if (GraphicsPipeline* pipeline = answer(predicted)) {
            return pipeline;
        }
    }
    for (u32 slot = 0; slot < LastGraphicsLookup::kStates; ++slot) {
        // The predicted state has already been compared and refused above.
        if (slot == predicted) {
            continue;
        }
        if (GraphicsPipeline* pipeline = answer(slot)) {
            return pipeline;
        }
    }
    return nullptr;
}

} // namespace Vulkan
