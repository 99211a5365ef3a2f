// The button maps: defaults and the map texts of KW_PAD_MAP and KW_KEY_MAP.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pad_maps.h"

namespace {

// The sources bound to bits, in map order.
std::vector<s32> sources_of(const button_map& map, u32 bits) {
    // The bits are compared as a whole, so an entry that binds several at once is found only by
    // the same combination. A button without a source gives an empty list.
    std::vector<s32> found;
    for (u64 i = 0; i < map.count; ++i) {
        if (map.entries[i].bits == bits) {
            found.push_back(map.entries[i].source);
        }
    }
    return found;
}

TEST(PadMaps, DefaultsHoldEveryButtonOnce) {
    const button_map pad = default_pad_map();
    const button_map keys = default_key_map();
    // The totals cover the whole maps, while the rows below check only a selection. A new default
    // binding has to be counted here even if it gets no row.
    EXPECT_EQ(pad.count, 15u);
    EXPECT_EQ(keys.count, 25u);
    // The two columns use separate numberings: the 13 in both lists of the `left` row is a gamepad
    // button in one and a key in the other. An empty list means that the map has no source for
    // that button. l2 has none on the gamepad, where the trigger axis sets it.
    const struct {
        u32 bits;
        std::vector<s32> pad, keys;
    } rows[] = {
        {pad_bit::cross, {0}, {44}},
        {pad_bit::circle, {1}, {225}},
        {pad_bit::square, {2}, {mouse_code::left}},
        {pad_bit::triangle, {3}, {mouse_code::right}},
        {pad_bit::l2, {}, {21}},
        {pad_bit::options, {6}, {40}},
        {pad_bit::touch_left, {}, {43}},
        {pad_bit::touch_right, {4}, {42}},
        {pad_bit::touch_button, {20}, {}},
        {pad_bit::left, {13}, {13}},
        {pad_bit::move_up, {}, {26}},
        {pad_bit::look_right, {}, {79}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bits);
        EXPECT_EQ(sources_of(pad, row.bits), row.pad);
        EXPECT_EQ(sources_of(keys, row.bits), row.keys);
    }
}

TEST(PadMaps, TextsBindRemoveAndIgnore) {
    // `changes` counts the items that were applied, and `messages` holds one line for each item
    // refused. A refused item leaves the default in place, which is why those rows still expect 44
    // or 0. Empty items between commas are skipped without a message. The comma and equals keys
    // are written as words because the characters themselves separate items and names.
    const struct {
        const char* what;
        map_kind kind;
        const char* text;
        u32 bits;
        std::vector<s32> sources; // of bits afterwards
        int changes;
        const char* messages;
    } cases[] = {
        {"key by name", map_kind::keyboard, "cross=Return", pad_bit::cross, {40}, 1, ""},
        {"none removes", map_kind::keyboard, "cross=None", pad_bit::cross, {}, 1, ""},
        {"none in any case", map_kind::keyboard, " Cross = NONE \r\n", pad_bit::cross, {}, 1, ""},
        {"comma key", map_kind::keyboard, "l1=Comma", pad_bit::l1, {54}, 1, ""},
        {"equals key", map_kind::keyboard, "l1=equals", pad_bit::l1, {46}, 1, ""},
        {"mouse name", map_kind::keyboard, "cross=wheel up", pad_bit::cross, {mouse_code::wheel_up}, 1, ""},
        {"keyboard may bind a direction", map_kind::keyboard, "move_up=Up", pad_bit::move_up, {82}, 1, ""},
        {"unknown key", map_kind::keyboard, "cross=NoSuchKey", pad_bit::cross, {44}, 0,
         "Runtime: pad map: ignored 'cross=NoSuchKey'\n"},
        {"unknown button", map_kind::keyboard, "jump=Space", pad_bit::cross, {44}, 0,
         "Runtime: pad map: ignored 'jump=Space'\n"},
        {"no equals", map_kind::keyboard, " cross ,, ", pad_bit::cross, {44}, 0,
         "Runtime: pad map: ignored 'cross' (expected button=name)\n"},
        {"gamepad button", map_kind::gamepad, "cross=y", pad_bit::cross, {3}, 1, ""},
        {"gamepad direction", map_kind::gamepad, "move_up=dpup", pad_bit::move_up, {}, 0,
         "Runtime: pad map: ignored 'move_up=dpup'\n"},
        {"gamepad none", map_kind::gamepad, "options=none", pad_bit::options, {}, 1, ""},
        {"gamepad bad name", map_kind::gamepad, "cross=Return", pad_bit::cross, {0}, 0,
         "Runtime: pad map: ignored 'cross=Return'\n"},
        {"the last item wins", map_kind::gamepad, "cross=a,cross=b", pad_bit::cross, {1}, 2, ""},
        {"a new source moves the button", map_kind::gamepad, "l2=leftshoulder", pad_bit::l2, {9}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh default map, so the rows do not depend on each other.
        button_map map = c.kind == map_kind::gamepad ? default_pad_map() : default_key_map();
        const u64 before = map.count;
        std::string messages;
        // An item counts even if a later one undoes it: "cross=a,cross=b" makes two changes but
        // leaves only source 1.
        EXPECT_EQ(apply_map_text(map, c.kind, c.text, messages), c.changes);
        EXPECT_EQ(sources_of(map, c.bits), c.sources);
        EXPECT_EQ(messages, c.messages);
        // Binding moves a source, so only a removal or a new button changes the count.
        EXPECT_LE(map.count, before + 1);
    }
}

TEST(PadMaps, BindingMovesAndStaysWithinTheTable) {
    button_map map = default_pad_map();
    std::string messages;
    // l2 gets the left shoulder, which l1 keeps as well: one source each.
    apply_map_text(map, map_kind::gamepad, "l2=leftshoulder", messages);
    // Source 9 now serves both buttons. Only a button's own earlier source is replaced, so l1
    // loses nothing, and l2, which had no entry, is added at the end of the table.
    EXPECT_EQ(sources_of(map, pad_bit::l1), std::vector<s32>{9});
    EXPECT_EQ(map.entries[map.count - 1].bits, pad_bit::l2);
    // A full table takes no new button.
    button_map full{};
    // Each round uses different bits, because binding the same bits again would move their source
    // and not take a new entry.
    for (u32 i = 0; i < kMaxBindings; ++i) {
        full.bind(i + 1, static_cast<s32>(i));
    }
    EXPECT_EQ(full.count, kMaxBindings);
    // The binding is dropped without an error: the count stays as it was and cross has no source.
    full.bind(pad_bit::cross, 0);
    EXPECT_EQ(full.count, kMaxBindings);
    EXPECT_TRUE(sources_of(full, pad_bit::cross).empty());
}

TEST(PadMaps, LongTextsAreCutAt1023Characters) {
    button_map map = default_key_map();
    // The spaces and the comma take 1016 characters, which leaves 1023 - 1016 = 7 for the item,
    // just enough for "cross=R". What is left is a valid item, so cross moves to the R key and one
    // change is counted.
    std::string text(1015, ' ');
    text += ",cross=Return"; // the item begins at 1016: cut to "cross=R"
    std::string messages;
    EXPECT_EQ(apply_map_text(map, map_kind::keyboard, text.c_str(), messages), 1);
    EXPECT_EQ(sources_of(map, pad_bit::cross), std::vector<s32>{21}); // R
}

TEST(PadMaps, NamesIgnoreCase) {
    EXPECT_EQ(pad_bits_of("CROSS"), pad_bit::cross);
    EXPECT_EQ(pad_bits_of("TouchPad_Left"), pad_bit::touch_left);
    // The short name is a second spelling of the left half, not of the touch-pad button.
    EXPECT_EQ(pad_bits_of("touchpad"), pad_bit::touch_left);
    // Zero means that no button has this name.
    EXPECT_EQ(pad_bits_of("start"), 0u);
}

} // namespace
