// The draw preparation's own unit: its header defines the prepared-draw
// record that the pipeline selection defines again, so the seam reaches it
// only through these calls.
#pragma once

#include <memory>

namespace Vulkan {

class DrawPreparation;

struct DrawPreparationDeleter {
    void operator()(DrawPreparation* preparation) const;
};
using DrawPreparationOwner = std::unique_ptr<DrawPreparation, DrawPreparationDeleter>;

// No pipeline-cache preparer is handed over: the workers prepare no record
// and the pipeline cache looks every draw up itself.
DrawPreparationOwner MakeDrawPreparation();
void CountPrepared(DrawPreparation& preparation, bool used);

} // namespace Vulkan
