// The preset file named by KW_PRESET_FILE: "preset output upscaler" as up to
// three decimal numbers, applied to the settings. The file is read on a
// thread of its own, never on the thread that records frames: a FIFO, a
// device or a slow network file must not stall a frame.
#pragma once

#include <string>
#include <string_view>

namespace Vulkan::PresetFile {

// Asks for one read of path (the same path every call). Never waits: a
// request while a read is running is served by one more read after it.
void RequestRead(const char* path);

// Stores the values of text into the settings: a first value 0 to 4 into
// `preset`, a second 0 to 3 into `output_res`, a third 0 to 5 into
// `upscaler`; values out of range are ignored, and a number beyond the int
// range ends the reading.
void Apply(std::string_view text);

} // namespace Vulkan::PresetFile
