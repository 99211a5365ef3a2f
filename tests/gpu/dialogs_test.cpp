// The choice requests as the overlay receives them (the stand-in overlay
// records the last one).
#include <gtest/gtest.h>

#include <string>

#include "kw_dialogs.h"
#include "kw_overlay.h"

namespace {

TEST(Dialogs, StandInOverlayCannotAnswer) { EXPECT_FALSE(KwOverlay::Ready()); }

TEST(Dialogs, ChoiceCopiesItemsWithOnePicturePerItem) {
    const char* items[] = {"Slot 1", nullptr, "Slot 3"};
    KwDialogs::OpenChoice(nullptr, items, nullptr, 3, 5);
    const KwOverlay::ChoiceRequest shown = KwOverlay::LastChoice();
    EXPECT_EQ(shown.title, "");
    ASSERT_EQ(shown.items.size(), 3u);
    EXPECT_EQ(shown.items[1], "");
    EXPECT_EQ(shown.items[2], "Slot 3");
    EXPECT_EQ(shown.pictures, 3u);
    EXPECT_EQ(shown.default_index, 5) << "the overlay picks the first item for an index out of range";
    EXPECT_TRUE(shown.message.empty());
    EXPECT_FALSE(shown.has_picture);
}

TEST(Dialogs, ConfirmWithoutAPictureAppendsTheFallbackText) {
    const char* items[] = {"Yes", "No"};
    struct Case {
        size_t png_size;
        const char* text;
        const char* fallback;
        const char* message;
    } cases[] = {
        {5'000'000, "Overwrite", "(no picture)", "Overwrite\n(no picture)"}, // above 4 MiB: not decoded
        {0, "Overwrite", "(no picture)", "Overwrite\n(no picture)"},
        {0, nullptr, nullptr, "\n"},
        {16, "Save?", "", "Save?\n"}, // bytes that do not decode
    };
    const std::string bytes(5'000'000, 'p');
    for (const Case& c : cases) {
        KwDialogs::OpenConfirm("Save", items, 2, 1, c.png_size ? bytes.data() : nullptr, c.png_size, c.text,
                               c.fallback);
        const KwOverlay::ChoiceRequest shown = KwOverlay::LastChoice();
        EXPECT_EQ(shown.message, c.message) << c.png_size;
        EXPECT_FALSE(shown.has_picture);
        EXPECT_EQ(shown.title, "Save");
        EXPECT_EQ(shown.pictures, 2u);
        EXPECT_EQ(shown.default_index, 1);
    }
}

} // namespace
