/*
 * Runs SPIR-V modules through a probe program and turns its text output into result structs;
 * validation and disassembly happen in this process instead. Each Run function writes its modules
 * and data as files in a temporary directory and builds an argument list that starts with the
 * probe's mode. The draw functions end in RunDraw, which runs the probe and parses pixel and
 * buffer lines; RunCompute does the same itself for a dispatch. The directory is a local of the
 * Run function, so it outlives the probe run that needs its files.
 */
#include "spirv_test_support.h"

#include <sstream>

#include <spirv-tools/libspirv.hpp>

#include "process.h"
#include "shader_recompiler/backend/spirv/spirv_validate.h"
#include "vk_probe_run.h"

namespace SpirvTest {

std::string Validate(const std::vector<u32>& words) { return Shader::Backend::SPIRV::ValidateModule(words); }

std::string Disassemble(const std::vector<u32>& words) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string text;
    if (!tools.Disassemble(words, &text,
                           SPV_BINARY_TO_TEXT_OPTION_NO_HEADER | SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES)) {
        // Failure shows only in the returned text: there is no exception and no status to check.
        return "<not disassembled>";
    }
    return text;
}

std::size_t Count(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    // Stepping by one character counts overlapping matches too: "aa" occurs twice in "aaa". An
    // empty needle matches at each position and at the end, so "abc" gives 4.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

namespace {

// The "buf<i> <hex word> ..." lines of a probe's output, in order.
std::vector<std::vector<u32>> BufferLines(const std::string& out) {
    std::vector<std::vector<u32>> buffers;
    for (const std::string& line : kwtest::lines_of(out)) {
        if (line.rfind("buf", 0) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        // The name is read only to step over it: a buffer's place in the result is the order of
        // its line, not the number in its name.
        fields >> name;
        std::vector<u32> words;
        std::string word;
        while (fields >> word) {
            // std::stoul throws on a field that is not hex, so garbled output ends the test
            // instead of passing as data.
            words.push_back(static_cast<u32>(std::stoul(word, nullptr, 16)));
        }
        // A line with a name and no words still adds an empty entry, which keeps later buffers at
        // their positions.
        buffers.push_back(std::move(words));
    }
    return buffers;
}

} // namespace

u32 DeviceSubgroupSize() {
    // The static's initializer runs the probe on the first call only; a 0 from a failed run is
    // kept as well and not asked again.
    static const u32 size = [] {
        const kwtest::Result result = RunProbe({"subgroup"});
        for (const std::string& line : kwtest::lines_of(result.out)) {
            if (line.rfind("subgroup ", 0) == 0) {
                return static_cast<u32>(std::stoul(line.substr(9)));
            }
        }
        // The suffix matters: the lambda's return type is deduced, and a plain 0 would be an int
        // that conflicts with the u32 above.
        return 0u;
    }();
    return size;
}

ComputeRun RunCompute(const std::vector<u32>& module, u32 groups, const std::vector<std::vector<u32>>& buffers,
                      const std::vector<u32>& push) {
    kwtest::TempDir dir;
    std::vector<std::string> args{"compute", dir.write("module.spv", module.data(), module.size() * 4),
                                  std::to_string(groups)};
    // Arguments are positional here, so "-" holds the place of an empty push block; without it the
    // first buffer file would stand where the push file belongs.
    args.push_back(push.empty() ? "-" : dir.write("push.bin", push.data(), push.size() * 4));
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        args.push_back(dir.write("buf" + std::to_string(i), buffers[i].data(), buffers[i].size() * 4));
    }
    const kwtest::Result result = RunProbe(args);
    ComputeRun run;
    run.status = result.status;
    run.err = result.err;
    run.layer_messages = LayerMessages(result.err);
    run.buffers = BufferLines(result.out);
    return run;
}

namespace {

// Declared ahead because the Run functions below call it; the definition sits in the unnamed
// namespace at the end, which is the same namespace within this source file.
FragmentRun RunDraw(const std::vector<std::string>& args);

} // namespace

FragmentRun RunFragment(const std::vector<u32>& vertex, const std::vector<u32>& fragment, u32 width, u32 height,
                        const std::vector<u32>& push) {
    kwtest::TempDir dir;
    std::vector<std::string> args{"fragment", dir.write("vertex.spv", vertex.data(), vertex.size() * 4),
                                  dir.write("fragment.spv", fragment.data(), fragment.size() * 4),
                                  std::to_string(width), std::to_string(height)};
    // The push file is the last argument, so it can be left out without shifting another one.
    if (!push.empty()) {
        args.push_back(dir.write("push.bin", push.data(), push.size() * 4));
    }
    return RunDraw(args);
}

FragmentRun RunAddressed(const std::vector<u32>& vertex, const std::vector<u32>& fragment, u32 width, u32 height,
                         const std::vector<u32>& push, const std::vector<AddressedBuffer>& buffers) {
    kwtest::TempDir dir;
    std::vector<u32> block = push;
    // Always 32 words, the full 128 bytes: three given words are followed by 29 zeros, and words
    // past the 32nd are dropped.
    block.resize(32, 0);
    std::vector<std::string> args{"address",
                                  dir.write("vertex.spv", vertex.data(), vertex.size() * 4),
                                  dir.write("fragment.spv", fragment.data(), fragment.size() * 4),
                                  std::to_string(width),
                                  std::to_string(height),
                                  dir.write("push.bin", block.data(), block.size() * 4)};
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        std::ostringstream marker;
        // Each buffer adds two arguments, its marker and its file. The marker is written in hex
        // without a prefix, so 0x1f0 becomes "1f0".
        marker << std::hex << buffers[i].marker;
        args.push_back(marker.str());
        const std::vector<u32>& words = buffers[i].words;
        args.push_back(dir.write("addressed" + std::to_string(i), words.data(), words.size() * 4));
    }
    return RunDraw(args);
}

FragmentRun RunBound(const std::vector<u32>& vertex, const std::vector<u32>& fragment, u32 width, u32 height,
                     const std::vector<BoundResource>& resources, const std::vector<VertexBinding>& vertex_buffers,
                     u32 instances) {
    kwtest::TempDir dir;
    std::vector<std::string> args{"bound", dir.write("vertex.spv", vertex.data(), vertex.size() * 4),
                                  dir.write("fragment.spv", fragment.data(), fragment.size() * 4),
                                  std::to_string(width), std::to_string(height)};
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const BoundResource& resource = resources[i];
        // Writes the file only when called, so a sampler, which has no words, leaves none behind.
        const auto file = [&] {
            return dir.write("resource" + std::to_string(i), resource.words.data(), resource.words.size() * 4);
        };
        switch (resource.kind) {
        case BoundResource::Kind::Storage:
            args.push_back("storage=" + file());
            break;
        case BoundResource::Kind::Texture:
            args.push_back("texture=" + std::to_string(resource.width) + "x" + std::to_string(resource.height) +
                           "=" + file());
            break;
        case BoundResource::Kind::Sampler:
            // A sampler still takes its turn in the list, since resource i belongs at binding i
            // and the later ones count on it.
            args.emplace_back("sampler");
            break;
        }
    }
    for (std::size_t i = 0; i < vertex_buffers.size(); ++i) {
        const VertexBinding& input = vertex_buffers[i];
        // Binding 1, format 100, stride 12 and divisor 0 give "vertex=1:100:12:0=" and then the
        // path.
        args.push_back("vertex=" + std::to_string(input.binding) + ":" + std::to_string(input.format) + ":" +
                       std::to_string(input.stride) + ":" + std::to_string(input.divisor) + "=" +
                       dir.write("vertices" + std::to_string(i), input.words.data(), input.words.size() * 4));
    }
    if (instances != 1) {
        args.push_back("instances=" + std::to_string(instances));
    }
    return RunDraw(args);
}

FragmentRun RunTessellated(const std::vector<u32>& vertex, const std::vector<u32>& control,
                           const std::vector<u32>& evaluation, const std::vector<u32>& fragment, u32 width, u32 height,
                           u32 vertices, u32 control_points) {
    kwtest::TempDir dir;
    const std::vector<std::string> args{"tess",
                                        dir.write("vertex.spv", vertex.data(), vertex.size() * 4),
                                        dir.write("control.spv", control.data(), control.size() * 4),
                                        dir.write("evaluation.spv", evaluation.data(), evaluation.size() * 4),
                                        dir.write("fragment.spv", fragment.data(), fragment.size() * 4),
                                        std::to_string(width),
                                        std::to_string(height),
                                        std::to_string(vertices),
                                        std::to_string(control_points)};
    return RunDraw(args);
}

namespace {

FragmentRun RunDraw(const std::vector<std::string>& args) {
    // The software driver keeps two small allocations of every graphics
    // pipeline past its own teardown: not this program's leak to report.
    const kwtest::Result result =
        RunProbe(args, {"ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0:use_sigaltstack=0"});
    FragmentRun run;
    run.status = result.status;
    run.err = result.err;
    run.layer_messages = LayerMessages(result.err);
    for (const std::string& line : kwtest::lines_of(result.out)) {
        if (line.rfind("px ", 0) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string tag;
        u32 x = 0;
        u32 y = 0;
        std::array<std::string, 4> words;
        // The coordinates are parsed but not used: pixels are stored in the order of their lines,
        // so the row-by-row order is the probe's.
        fields >> tag >> x >> y >> words[0] >> words[1] >> words[2] >> words[3];
        std::array<u32, 4> pixel{};
        for (std::size_t i = 0; i < 4; ++i) {
            // The words are the channels' raw bits in hex, so 3f800000 is the float 1.0. A missing
            // field leaves an empty string, on which std::stoul throws.
            pixel[i] = static_cast<u32>(std::stoul(words[i], nullptr, 16));
        }
        run.pixels.push_back(pixel);
    }
    run.buffers = BufferLines(result.out);
    return run;
}

} // namespace

} // namespace SpirvTest
