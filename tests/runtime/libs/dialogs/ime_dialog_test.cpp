// The text-input dialog and the conversions under it: the game's UTF-16
// buffer and capacity, KW_IME_TEXT, the window's text entry, and UTF-8 that
// is cut or malformed.
#include <gtest/gtest.h>

#include <string>

#include "console_error.h"
#include "dialog_utf.h"
#include "dialogs.h"
#include "dialogs_fake_overlay.h"

namespace {

// Drives the text-input dialog from ime_init to ime_clear against a fake overlay, and checks the
// two UTF-8 conversions on their own. Each dialog test puts initial text in the fixture's buffer,
// starts an input over it, and polls ime_status, which gives 1 while the window's entry is open
// and 2 once the input has ended. The final text arrives in that same buffer, so the buffer is
// compared after the poll.
struct ime_parameter {
    u8 head[36];
    u32 capacity;
    u16* text;
    u8 middle[24];
    const u16* title;
};
// With 8-byte pointers the fields pack to 36 + 4 = 40 for text and 40 + 8 + 24 = 72 for title; a
// change to either filler array breaks this.
static_assert(offsetof(ime_parameter, text) == 40 && offsetof(ime_parameter, title) == 72);

std::u16string text_of(const u16* units) {
    std::u16string s;
    for (; *units; ++units) {
        s.push_back(static_cast<char16_t>(*units));
    }
    return s;
}

class ImeDialog : public testing::Test {
protected:
    void SetUp() override { overlay.install(); }
    // An input left open would make the next start() return kImeBusy, so each test clears it.
    void TearDown() override { ime_clear(); }

    // Starts an input of `capacity` characters over buffer (initial text in it).
    s32 start(u32 capacity, const u16* title = nullptr) {
        parameter = {};
        parameter.capacity = capacity;
        parameter.text = buffer;
        parameter.title = title;
        return ime_init(&parameter);
    }

    fake_overlay overlay;
    ime_parameter parameter{};
    u16 buffer[64] = {};
};

TEST_F(ImeDialog, GivenTextIsCutToTheCapacityAndBadBytesBecomeReplacements) {
    // Capacity counts UTF-16 units, not characters: U+1F600 exactly fills 2, while 'a' before it
    // leaves one place, so the whole pair is dropped. A sequence cut short gives one replacement,
    // but an overlong or surrogate form gives one for each byte.
    const struct {
        const char* given;
        u32 capacity;
        std::u16string expected;
    } rows[] = {
        {"abcde", 4, u"abcd"},
        {"ab", 4, u"ab"},
        {"a\xE2\x82", 8, u"a\uFFFD"},              // cut at the end of the text
        {"\xC0\xAFx", 8, u"\uFFFD\uFFFDx"},        // overlong
        {"\xED\xA0\x80!", 8, u"\uFFFD\uFFFD\uFFFD!"}, // a surrogate
        {"\xF4\x90\x80\x80", 8, u"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xE2\x82\xACz", 8, u"\u20ACz"},
        {"\xF0\x9F\x98\x80", 2, u"\U0001F600"},
        {"a\xF0\x9F\x98\x80", 2, u"a"}, // a pair needs two places
        {"\xFF\x80", 8, u"\uFFFD\uFFFD"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.given);
        const scoped_switches given(nullptr, nullptr, nullptr, row.given);
        // The filler makes a write past the end visible, and the zero in the first unit makes the
        // initial text empty.
        std::fill(std::begin(buffer), std::end(buffer), 0x7777);
        buffer[0] = 0;
        ASSERT_EQ(start(row.capacity), 0);
        EXPECT_EQ(ime_status(), 2);
        EXPECT_EQ(text_of(buffer), row.expected);
        // For "abcde" with capacity 4, units 0 to 3 hold the text and unit 4 the zero, so unit 5
        // must still be filler.
        EXPECT_EQ(buffer[row.capacity + 1], 0x7777); // nothing beyond the capacity and its zero
        s32 result = -1;
        EXPECT_EQ(ime_result(&result), 0);
        EXPECT_EQ(result, 0);
        ime_clear();
    }
    EXPECT_TRUE(overlay.initial.empty());
}

TEST_F(ImeDialog, TheWindowsEntryAcceptsOrCancels) {
    const scoped_switches given(nullptr, nullptr, nullptr, nullptr);
    // A valid surrogate pair becomes four UTF-8 bytes, while the lone 0xD800 after it is passed to
    // the window as the three bytes ED A0 80.
    const u16 initial[] = {'H', 'i', 0xD83D, 0xDE00, 0xD800, 'x', 0};
    std::copy(std::begin(initial), std::end(initial), buffer);
    const u16 title[] = {'N', 'a', 'm', 'e', 0};
    ASSERT_EQ(start(16, title), 0);
    EXPECT_EQ(overlay.initial, "Hi\xF0\x9F\x98\x80\xED\xA0\x80x");
    EXPECT_EQ(overlay.text_title, "Name");
    EXPECT_EQ(ime_result(nullptr), kImeNotFinished);
    EXPECT_EQ(start(16), kImeBusy);
    EXPECT_EQ(ime_status(), 1);
    // The typed text ends in a lead byte without its continuation, which must reach the buffer as
    // one replacement.
    overlay.typed = "Zo\xC3";
    overlay.text_state = 1;
    EXPECT_EQ(ime_status(), 2);
    EXPECT_EQ(text_of(buffer), u"Zo\uFFFD");
    ime_clear();

    buffer[0] = 0;
    overlay.text_state = 0;
    ASSERT_EQ(start(16), 0);
    EXPECT_EQ(overlay.initial, "Player");
    EXPECT_EQ(overlay.text_title, "Text");
    overlay.text_state = 2;
    EXPECT_EQ(ime_status(), 2);
    // Cancelling leaves the buffer alone: the default "Player" shown in the window is not written
    // back.
    EXPECT_EQ(buffer[0], 0);
    s32 result = -1;
    EXPECT_EQ(ime_result(&result), 0);
    EXPECT_EQ(result, 1);
}

TEST_F(ImeDialog, WithoutAWindowTheInitialTextIsAccepted) {
    const scoped_switches given(nullptr, nullptr, nullptr, nullptr);
    overlay.text_opens = false;
    ASSERT_EQ(start(8), 0);
    EXPECT_EQ(ime_status(), 2);
    EXPECT_EQ(text_of(buffer), u"Player");
}

TEST_F(ImeDialog, BadParameters) {
    EXPECT_EQ(ime_init(nullptr), kImeBadParameter);
    EXPECT_EQ(start(0), kImeBadParameter);
    // start(0) had a valid buffer and a bad capacity; now the capacity is valid and the pointer is
    // not, so each check is met alone.
    parameter.capacity = 4;
    parameter.text = nullptr;
    EXPECT_EQ(ime_init(&parameter), kImeBadParameter);
    EXPECT_EQ(ime_status(), 0);
}

TEST(Utf16ToUtf8, StopsBeforeACharacterThatDoesNotFit) {
    const u16 text[] = {'a', 0x20AC, 'b', 0};
    // 'a' takes 1 byte and U+20AC takes 3, which fills all 4 and leaves no room for the zero, so
    // only 'a' is written.
    char out[4];
    EXPECT_EQ(utf16_to_utf8(text, 8, out, sizeof out), 1u);
    EXPECT_STREQ(out, "a");
    char wide[8];
    // Here the limit is the 2 input units: 1 + 3 = 4 bytes are returned, without counting the
    // zero.
    EXPECT_EQ(utf16_to_utf8(text, 2, wide, sizeof wide), 4u);
    EXPECT_STREQ(wide, "a\xE2\x82\xAC");
    EXPECT_EQ(utf16_to_utf8(nullptr, 8, wide, sizeof wide), 0u);
    EXPECT_STREQ(wide, "");
}

TEST(SaveUtf8, KeepsWellFormedTextAndCleansTheRest) {
    const struct {
        std::string field;
        // With 8 bytes of output, 'd' is written while 5 remain; then 4 remain and the copy stops.
        std::size_t out_size;
        std::string expected;
    } rows[] = {
        {"Caf\xC3\xA9\nok", 64, "Caf\xC3\xA9\nok"},
        {"Caf\xE9", 64, "Caf\xC3\xA9"},     // Latin-1
        {"a\tb\x7F\x85", 64, "a?b??"},     // controls, DEL and C1 bytes
        {"\xC0\xAF", 64, "\xC3\x80\xC2\xAF"}, // overlong: two Latin-1 characters
        {"\xE2\x82", 64, "\xC3\xA2?"},
        {"abcdefgh", 8, "abcd"},            // stops when fewer than 5 bytes remain
        {std::string("ab\0cd", 5), 64, "ab"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.field);
        char out[64];
        save_utf8(row.field.data(), row.field.size(), out, row.out_size);
        EXPECT_EQ(std::string(out), row.expected);
    }
}

} // namespace
