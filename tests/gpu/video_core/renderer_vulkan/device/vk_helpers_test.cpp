// The result check's fatal stop.
#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/device/vk_platform.h"

namespace {

TEST(VulkanCheckDeathTest, FailedResultsStopWithTheAction) {
    // The threadsafe style starts the test binary anew for each death test instead of going on in
    // a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The expected text is a regular expression, hence the escaped parentheses. The final $ makes
    // the stop line the last output.
    const std::string stop = "\nSTOP: GPU library assertion failed \\(see GPU log above\\)\n$";
    EXPECT_EXIT(Vulkan::Check<"create pp sampler">(vk::Result::eErrorOutOfDeviceMemory), testing::ExitedWithCode(23),
                "<Critical> .*Assertion Failed!\nFailed to create pp sampler: vk::Result=ErrorOutOfDeviceMemory" + stop);
    // Without an action name the message starts directly at the result.
    EXPECT_EXIT(Vulkan::Check(vk::ResultValue<int>(vk::Result::eErrorDeviceLost, 3)), testing::ExitedWithCode(23),
                "<Critical> .*Assertion Failed!\nvk::Result=ErrorDeviceLost" + stop);
}

TEST(VulkanCheck, SuccessPassesTheValueOn) {
    EXPECT_EQ(Vulkan::Check<"do nothing">(vk::ResultValue<int>(vk::Result::eSuccess, 7)), 7);
}

} // namespace
