// Every test of this program starts with the host's memory counted as
// mapped guest memory (CountHostMemoryAsGuest).
#include <gtest/gtest.h>

#include "liverpool_support.h"

namespace {

class HostMemoryAsGuest final : public testing::Environment {
public:
    void SetUp() override { CountHostMemoryAsGuest(); }
};

[[maybe_unused]] testing::Environment* const environment = testing::AddGlobalTestEnvironment(new HostMemoryAsGuest);

} // namespace
