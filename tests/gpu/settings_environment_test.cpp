#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "kw_settings.h"
#include "kw_settings_environment.h"

namespace {

using KwSettings::Env;
using KwSettings::Reading;

// Sets or clears a variable for one case.
void Put(Env id, const char* value) {
    if (value) {
        setenv(KwSettings::EnvName(id), value, 1);
    } else {
        unsetenv(KwSettings::EnvName(id));
    }
}

TEST(SettingsEnvironment, EachReadingOfASwitch) {
    // Every reading over the same texts; the variable is read at each call.
    const struct {
        const char* value;
        bool yes, yes_or_unset, one, not_zero, set, set_not_zero;
    } cases[] = {
        {nullptr, false, true, false, true, false, false}, {"", false, false, false, true, true, true},
        {"1", true, true, true, true, true, true},         {"10", true, true, true, true, true, true},
        {"yes", true, true, false, true, true, true},      {"t", true, true, false, true, true, true},
        {"Yes", false, false, false, true, true, true},    {"0", false, false, false, false, true, false},
        {"no", false, false, false, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        Put(Env::SceneDebug, c.value);
        EXPECT_EQ(KwSettings::EnvOn(Env::SceneDebug, Reading::Yes), c.yes);
        EXPECT_EQ(KwSettings::EnvOn(Env::SceneDebug, Reading::YesOrUnset), c.yes_or_unset);
        EXPECT_EQ(KwSettings::EnvOn(Env::SceneDebug, Reading::One), c.one);
        EXPECT_EQ(KwSettings::EnvOn(Env::SceneDebug, Reading::NotZero), c.not_zero);
        EXPECT_EQ(KwSettings::EnvOn(Env::SceneDebug, Reading::Set), c.set);
        EXPECT_EQ(KwSettings::EnvOn(Env::SceneDebug, Reading::SetNotZero), c.set_not_zero);
        EXPECT_FALSE(KwSettings::EnvOn(Env::SceneDebug, Reading::Text));
        // A row's own reading: KW_PRESENT_THREAD is on unless it begins with 0.
        Put(Env::PresentThread, c.value);
        EXPECT_EQ(KwSettings::EnvOn(Env::PresentThread), c.not_zero);
    }
    Put(Env::SceneDebug, nullptr);
    Put(Env::PresentThread, nullptr);
}

TEST(SettingsEnvironment, IntegersAndTextsFallBackToTheirRows) {
    Put(Env::GpuId, nullptr);
    EXPECT_EQ(KwSettings::EnvInteger(Env::GpuId), -1);
    Put(Env::GpuId, "3");
    EXPECT_EQ(KwSettings::EnvInteger(Env::GpuId), 3);
    Put(Env::GpuId, "abc");
    EXPECT_EQ(KwSettings::EnvInteger(Env::GpuId), 0);
    Put(Env::GpuId, nullptr);
    Put(Env::AvplayerTrace, nullptr);
    EXPECT_EQ(KwSettings::EnvInteger(Env::AvplayerTrace), 0);

    // Unset and empty both give the default; the text as set otherwise.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        Put(Env::DumpDir, value);
        EXPECT_STREQ(KwSettings::EnvTextOr(Env::DumpDir), "out/dump");
    }
    Put(Env::DumpDir, "/tmp/d");
    EXPECT_STREQ(KwSettings::EnvTextOr(Env::DumpDir), "/tmp/d");
    EXPECT_STREQ(KwSettings::EnvText(Env::DumpDir), "/tmp/d");
    Put(Env::DumpDir, nullptr);
    EXPECT_EQ(KwSettings::EnvText(Env::DumpDir), nullptr);
    Put(Env::Config, nullptr);
    EXPECT_EQ(KwSettings::SettingsPath(), "kilnward.ini");
}

// One name per row, every one a KW_ variable; the switch rows carry no
// default text (their reading says what unset means), the integer rows a
// number.
TEST(SettingsEnvironment, TheTableNamesEachVariableOnce) {
    std::set<std::string> names;
    for (const KwSettings::EnvironmentVariable& row : KwSettings::kEnvironment) {
        EXPECT_TRUE(std::strncmp(row.name, "KW_", 3) == 0) << row.name;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        if (row.reading == Reading::Integer) {
            ASSERT_NE(row.fallback, nullptr) << row.name;
            char* end = nullptr;
            std::strtol(row.fallback, &end, 10);
            EXPECT_EQ(*end, '\0') << row.name;
        } else if (row.reading != Reading::Text) {
            EXPECT_EQ(row.fallback, nullptr) << row.name;
        }
    }
    // The settings file's overrides are rows of the table.
    std::size_t overrides = 0;
    for (const KwSettings::Key& key : KwSettings::Keys()) {
        if (key.environment) {
            ++overrides;
            EXPECT_TRUE(names.contains(key.environment)) << key.environment;
        }
    }
    EXPECT_EQ(overrides, 23u);
}

} // namespace
