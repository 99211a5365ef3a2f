// The choice requests as the overlay's dialog holds them, before the
// overlay is initialised (no frame is drawn, nothing answers).
#include <gtest/gtest.h>

#include <string>

#include "kw_dialogs.h"
#include "overlay/kw_overlay.h"

namespace {

// Has to run ahead of the tests below when they share a process: they leave a choice open, and
// PollChoice then answers -1 instead of -2.
TEST(Dialogs, NotReadyBeforeInit) {
    EXPECT_FALSE(KwOverlay::Ready());
    EXPECT_EQ(KwOverlay::PollChoice(), -2) << "no dialog has opened: cancelled, never pending";
}

TEST(Dialogs, ChoiceCopiesItemsWithOnePicturePerItem) {
    const char* items[] = {"Slot 1", nullptr, "Slot 3"};
    // Title, second item and the third argument are all null, and the index 5 lies past the three
    // items. Null strings come back as empty ones, and three pictures still count as pending.
    KwDialogs::OpenChoice(nullptr, items, nullptr, 3, 5);
    const KwOverlay::ChoiceView shown = KwOverlay::ChoiceState();
    EXPECT_TRUE(shown.open);
    EXPECT_EQ(KwOverlay::PollChoice(), -1);
    EXPECT_EQ(shown.title, "");
    ASSERT_EQ(shown.items.size(), 3u);
    EXPECT_EQ(shown.items[1], "");
    EXPECT_EQ(shown.items[2], "Slot 3");
    EXPECT_EQ(shown.pending_pictures, 3u);
    EXPECT_EQ(shown.selected, 0) << "an index out of range selects the first item";
    EXPECT_TRUE(shown.text.empty());
    EXPECT_FALSE(shown.extra_picture);
}

TEST(Dialogs, ConfirmWithoutAPictureAppendsTheFallbackText) {
    const char* items[] = {"Yes", "No"};
    // The message is text, newline, fallback, with null taken as empty, so two nulls still leave
    // the lone "\n".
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
    // As long as the largest png_size, so every case stays inside the buffer; a run of 'p' has no
    // PNG signature.
    const std::string bytes(5'000'000, 'p');
    for (const Case& c : cases) {
        // Each pass opens over the choice the previous one left, so the state read next must
        // already be the new one.
        KwDialogs::OpenConfirm("Save", items, 2, 1, c.png_size ? bytes.data() : nullptr, c.png_size, c.text,
                               c.fallback);
        const KwOverlay::ChoiceView shown = KwOverlay::ChoiceState();
        EXPECT_EQ(shown.text, c.message) << c.png_size;
        EXPECT_FALSE(shown.extra_picture);
        EXPECT_EQ(shown.title, "Save");
        EXPECT_EQ(shown.pending_pictures, 3u) << "two items and the picture beside the text";
        EXPECT_EQ(shown.selected, 1);
    }
}

} // namespace
