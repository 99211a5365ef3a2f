/*
 * Checks the rule that decides whether a candidate GPU replaces the current pick. The tests are
 * applied in order, and the first that differs settles it: Vulkan 1.3 or later before anything
 * older, then the kind of device, then the larger heap. Discrete ranks above integrated, virtual
 * and other, which are equals, and CPU comes last.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "device_preference.h"

namespace {

// Vulkan packs the major version from bit 22 and the minor from bit 12, so 1.2 is 0x400000 +
// 0x2000. One less than 1.3 is 0x402FFF, still a 1.2 version.
constexpr std::uint32_t v1_2 = 0x402000;
constexpr std::uint32_t v1_3 = 0x403000;
constexpr std::uint32_t v1_4 = 0x404000;

// VkPhysicalDeviceType values.
constexpr std::uint32_t other = 0;
constexpr std::uint32_t integrated = 1;
constexpr std::uint32_t discrete = 2;
constexpr std::uint32_t virtual_gpu = 3;
constexpr std::uint32_t cpu = 4;

constexpr std::uint64_t GiB = 1ull << 30;

struct Case {
    const char* what;
    device_rank candidate;
    device_rank current;
    bool candidate_wins;
};

// Each rank lists version, device type and heap size in bytes. Several pairs appear in both
// orders, since a comparison that always favoured the candidate would pass one of them. The heap
// rows differ by a single byte to show that no rounding takes place.
const Case cases[] = {
    {"1.3 integrated beats 1.2 discrete", {v1_3, integrated, 1 * GiB}, {v1_2, discrete, 16 * GiB}, true},
    {"1.2 discrete loses to 1.3 integrated", {v1_2, discrete, 16 * GiB}, {v1_3, integrated, 1 * GiB}, false},
    {"1.3 CPU beats 1.2 discrete", {v1_3, cpu, 0}, {v1_2, discrete, 8 * GiB}, true},
    {"the 1.3 boundary is exact", {v1_3, other, 0}, {v1_3 - 1, other, 8 * GiB}, true},
    {"just below 1.3 is still the older class", {v1_3 - 1, other, 0}, {v1_2, other, 1}, false},
    {"1.4 and 1.3 are one class: discrete wins", {v1_3, discrete, 1 * GiB}, {v1_4, integrated, 2 * GiB}, true},
    {"discrete beats integrated with a larger heap", {v1_3, discrete, 2 * GiB}, {v1_3, integrated, 12 * GiB}, true},
    {"integrated with a larger heap loses to discrete", {v1_3, integrated, 12 * GiB}, {v1_3, discrete, 2 * GiB},
     false},
    {"discrete beats integrated among 1.2 devices too", {v1_2, discrete, 1}, {v1_2, integrated, 4 * GiB}, true},
    {"discrete beats CPU", {v1_4, discrete, 0}, {v1_4, cpu, 64 * GiB}, true},
    {"virtual beats CPU", {v1_3, virtual_gpu, 1 * GiB}, {v1_3, cpu, 32 * GiB}, true},
    {"CPU loses to virtual", {v1_3, cpu, 32 * GiB}, {v1_3, virtual_gpu, 1 * GiB}, false},
    {"other beats CPU", {v1_3, other, 0}, {v1_3, cpu, 1 * GiB}, true},
    {"integrated and virtual are told apart by heap only", {v1_3, virtual_gpu, 3 * GiB},
     {v1_3, integrated, 2 * GiB}, true},
    {"integrated and other with a smaller heap lose", {v1_3, integrated, 2 * GiB}, {v1_3, other, 3 * GiB}, false},
    {"larger heap wins between discrete GPUs", {v1_3, discrete, 8 * GiB + 1}, {v1_3, discrete, 8 * GiB}, true},
    {"smaller heap loses between discrete GPUs", {v1_3, discrete, 8 * GiB}, {v1_3, discrete, 8 * GiB + 1}, false},
    {"larger heap wins between CPU devices", {v1_2, cpu, 2}, {v1_2, cpu, 1}, true},
    {"equal devices keep the current pick", {v1_3, discrete, 8 * GiB}, {v1_3, discrete, 8 * GiB}, false},
    {"equal classes and heaps keep the current pick", {v1_4, integrated, 0}, {v1_3, virtual_gpu, 0}, false},
};

// A full tie must give false, so the comparison is strict and the current pick stays.
TEST(GpuProbePreference, FirstDifferingTestDecides) {
    for (const Case& c : cases) {
        EXPECT_EQ(device_preferred(c.candidate, c.current), c.candidate_wins) << c.what;
    }
}

} // namespace
