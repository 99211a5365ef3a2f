// A shader stage of image resources for driving texture binding directly:
// linear T#s, the prepared stage record a draw preparation would hand over
// (with or without image keys), and one draw's binding of the stage as the
// stage walk begins it.
#pragma once

#include <vector>

#include "guest_tsharp.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/rasterizer/binding/vk_rasterizer_textures.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace kwtest {

struct TextureStage {
    Shader::Info info;
    std::vector<AmdGpu::Image> tsharps;
    std::vector<u64> keys;
    Vulkan::PreparedStage prepared{};

    void Add(const AmdGpu::Image& tsharp, Shader::ImageResource resource = {}) {
        info.images.push_back(resource);
        tsharps.push_back(tsharp);
    }
    const Vulkan::PreparedStage* Prepared(bool with_keys) {
        keys.clear();
        for (u32 i = 0; i < tsharps.size(); ++i) {
            keys.push_back(Vulkan::ImageKey(tsharps[i], info.images[i]));
        }
        prepared = {};
        prepared.info = &info;
        prepared.images = tsharps.data();
        prepared.image_hashes = with_keys ? keys.data() : nullptr;
        prepared.image_count = static_cast<u32>(tsharps.size());
        return &prepared;
    }
};

// The per-draw lists emptied and the stage bound as the first of a draw.
struct StageBinder {
    bool Bind(Vulkan::Rasterizer& r, TextureStage& stage, const Vulkan::PreparedStage* prepared) {
        r.ResetBindings(false);
        r.image_infos.clear();
        r.image_infos.reserve(Vulkan::kMaxImageInfos);
        r.set_writes.assign(stage.info.images.size() + stage.info.samplers.size(), {});
        write_index = 0;
        bindings = {};
        bool flush = false;
        return r.BindTextures(stage.info, prepared, bindings, write_index, flush, false);
    }

    Shader::Backend::Bindings bindings{};
    u32 write_index = 0;
};

} // namespace kwtest
