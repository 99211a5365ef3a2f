// The save-data dialog over saves in a user directory: the list and its
// labels, the new-save item, the overwrite question and its answers, the
// cancelled paths and the result record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child_check.h"
#include "console_error.h"
#include "dialogs.h"
#include "dialogs_fake_overlay.h"
#include "guest_files.h"
#include "process.h"
#include "runtime_interface.h"
#include "savedata.h"

namespace {

// Runs the save-data dialog over real folders in a temporary user directory, with a fake overlay
// giving the player's choices. A test builds a save_list, opens the dialog with it, sets
// overlay.answer and polls save_status, which acts on that answer and may finish or show another
// menu. The chosen name and the caller's user data come back through save_result. File
// configuration and dialog state belong to the whole process, so each test body runs in a child,
// and its checks reach the parent as an exit status.
struct save_new_item {
    u64 reserved;
    const void* icon;
    u64 icon_size;
};
struct save_list {
    u8 head[16];
    // Points to count fixed slots of 32 characters; it may be null when count is 0.
    const char (*names)[32];
    u32 count;
    u32 reserved;
    // Null when the list offers no new save. When present it is item 0, which moves every existing
    // save up by one.
    const save_new_item* new_item;
};
struct save_parameter {
    u8 head[52];
    s32 mode;
    s32 type;
    u8 middle[12];
    const save_list* list;
    u8 tail[32];
    u64 user_data;
};
// The fields add up to 52 + 4 + 4 + 12 = 72 for list, and 72 + 8 + 32 = 112 for user_data.
static_assert(offsetof(save_parameter, list) == 72 && offsetof(save_parameter, user_data) == 112);
struct save_result_record {
    s32 mode;
    s32 result;
    u32 button;
    u32 reserved;
    // The caller's own buffer of 32 characters; like param, it may be null when the caller does
    // not want it.
    char* name;
    void* param;
    u64 user_data;
};

// A save with a param.bin holding title and subtitle, under the user folder.
void make_save(const std::string& user, const char* name, const char* title, const char* subtitle) {
    // The suffix joins the save's name, so SLOT1 has its param.bin in SLOT1.sce_sys beside the
    // SLOT1 folder, not inside it.
    const std::string folder = user + "/savedata/1/UNKNOWN/" + name + ".sce_sys";
    // mkdir makes one level at a time, so parents come first; folders that already exist simply
    // make it fail, which does no harm here.
    for (const std::string& f : {user, user + "/savedata", user + "/savedata/1", user + "/savedata/1/UNKNOWN",
                                 user + "/savedata/1/UNKNOWN/" + name, folder}) {
        mkdir(f.c_str(), 0755);
    }
    // Title and subtitle each have 128 bytes, the subtitle starting at 128; the rest of the record
    // stays zero.
    u8 record[kSaveParamBytes] = {};
    std::snprintf(reinterpret_cast<char*>(record), 128, "%s", title);
    std::snprintf(reinterpret_cast<char*>(record + 128), 128, "%s", subtitle);
    std::FILE* file = std::fopen((folder + "/param.bin").c_str(), "wb");
    std::fwrite(record, 1, sizeof record, file);
    std::fclose(file);
}

bool ends_with(const std::string& text, const std::string& end) {
    // The size is compared first, since the subtraction would wrap around for a text shorter than
    // end.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class SaveDataDialog : public testing::Test {
protected:
    // Runs fn in a child with the guest files over dir and the dialog set up.
    template <typename F>
    void in_child(F fn) {
        const kwtest::Result r = kwtest::run_in_child([&] {
            mkdir(dir.file("app0").c_str(), 0755);
            if (runtime_file_configure(dir.file("app0").c_str(), dir.file("user").c_str()) != 0 ||
                dialog_initialize(kSaveDataDialog) != 0) {
                // A status of its own tells a failed setup from a failed check in the parent's
                // report.
                return 90;
            }
            overlay.install();
            return fn();
        });
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    s32 open(s32 mode, s32 type, const save_list* list) {
        parameter = {};
        parameter.mode = mode;
        parameter.type = type;
        parameter.list = list;
        // A value that save_result must hand back unchanged.
        parameter.user_data = 0xC0FFEE;
        return save_open(&parameter);
    }

    kwtest::TempDir dir;
    fake_overlay overlay;
    save_parameter parameter{};
};

TEST_F(SaveDataDialog, TheNewSaveItemAloneYieldsAnEmptyName) {
    in_child([&] {
        const save_new_item item{};
        const save_list list{{}, nullptr, 0, 0, &item};
        KW_CHILD_CHECK(open(1, 1, &list) == 0);
        KW_CHILD_CHECK(overlay.items == std::vector<std::string>{"New save"});
        KW_CHILD_CHECK(overlay.title == "Save game");
        KW_CHILD_CHECK(save_status() == kStatusRunning);
        overlay.answer = 0;
        KW_CHILD_CHECK(save_status() == kStatusFinished);
        char name[32];
        // The filler shows that the name is really written: its first and last characters must
        // both become zero.
        std::memset(name, 'x', sizeof name);
        save_result_record r{};
        r.name = name;
        KW_CHILD_CHECK(save_result(&r) == 0);
        KW_CHILD_CHECK(r.mode == 1 && r.result == 0 && r.button == 1 && r.user_data == 0xC0FFEE);
        KW_CHILD_CHECK(name[0] == '\0' && name[31] == '\0');
        return 0;
    });
}

TEST_F(SaveDataDialog, OverwritingAsksAndCancelShowsTheListAgain) {
    // Made in the parent before the child starts; the child finds it on disk.
    make_save(dir.file("user"), "SLOT1", "Chapter 2", "The Harbour");
    in_child([&] {
        const char names[2][32] = {"SLOT1", ""};
        const save_new_item item{};
        const save_list list{{}, names, 2, 0, &item};
        KW_CHILD_CHECK(open(1, 1, &list) == 0);
        KW_CHILD_CHECK(overlay.items.size() == 2 && overlay.items[0] == "New save");
        // This refers into overlay.items, which the overwrite question replaces, so the label is
        // checked before the next answer is polled.
        const std::string& label = overlay.items[1];
        KW_CHILD_CHECK(label.rfind("Chapter 2\nThe Harbour\n", 0) == 0);
        KW_CHILD_CHECK(ends_with(label, "\nDifficulty / play time unavailable"));
        KW_CHILD_CHECK(ends_with(overlay.pictures[1], "/SLOT1.sce_sys/icon0.png") && overlay.pictures[0].empty());
        // SLOT1 is names[0] but item 1, after the new save. Choosing it opens the question instead
        // of finishing.
        overlay.answer = 1;
        KW_CHILD_CHECK(save_status() == kStatusRunning);
        KW_CHILD_CHECK(overlay.confirms == 1);
        KW_CHILD_CHECK(overlay.title.rfind("Overwrite this save?\n\nThe Harbour\n", 0) == 0);
        // Cancel is preselected, so accepting without moving does not overwrite.
        KW_CHILD_CHECK((overlay.items == std::vector<std::string>{"Overwrite", "Cancel"}) && overlay.selected == 1);
        overlay.answer = 1; // Cancel
        KW_CHILD_CHECK(save_status() == kStatusRunning);
        // The list is the second menu begun, as the question counts in confirms, and it comes back
        // with SLOT1 still selected.
        KW_CHILD_CHECK(overlay.begins == 2 && overlay.selected == 1 && overlay.title == "Save game");
        overlay.answer = 1;
        // One poll handles one answer: this one only opens the question again, and the next
        // answers it.
        save_status();
        overlay.answer = 0; // Overwrite
        KW_CHILD_CHECK(save_status() == kStatusFinished);
        char name[32] = {};
        u8 param[kSaveParamBytes] = {};
        save_result_record r{};
        r.name = name;
        r.param = param;
        KW_CHILD_CHECK(save_result(&r) == 0 && r.button == 1 && r.result == 0);
        KW_CHILD_CHECK(std::string(name) == "SLOT1");
        KW_CHILD_CHECK(std::string(reinterpret_cast<char*>(param)) == "Chapter 2");
        return 0;
    });
}

TEST_F(SaveDataDialog, ThePreviewIsTheNewItemsIconOrTheGivenGuestPicture) {
    make_save(dir.file("user"), "SLOT1", "Chapter 2", "The Harbour");
    const std::string icons = dir.file("app0/EXEC/ICONS/SAVEDATA");
    for (const std::string& f : {dir.file("app0"), dir.file("app0/EXEC"), dir.file("app0/EXEC/ICONS"), icons}) {
        mkdir(f.c_str(), 0755);
    }
    dir.write("app0/EXEC/ICONS/SAVEDATA/SAVEPT01.PNG", "picture one");
    // This file exists too, so its empty preview below comes from the name being refused, not from
    // a missing picture.
    dir.write("app0/EXEC/ICONS/SAVEDATA/SAVEPTx1.PNG", "not a number");
    in_child([&] {
        const char names[1][32] = {"SLOT1"};
        const save_new_item icon{0, "icon bytes", 10};
        const save_new_item no_icon{};
        // The new item's icon wins over the guest path. Without icon bytes the path is used, but
        // only when it has the expected form: a letter among the digits or a trailing dot gives no
        // picture.
        const struct {
            const save_new_item* item;
            const char* path;
            const char* preview;
        } rows[] = {
            {&icon, "/app0/EXEC/ICONS/SAVEDATA/SAVEPT01.PNG", "icon bytes"},
            {&no_icon, "/app0/EXEC/ICONS/SAVEDATA/SAVEPT01.PNG", "picture one"},
            {&no_icon, "/app0/EXEC/ICONS/SAVEDATA/SAVEPTx1.PNG", ""},
            {&no_icon, "/app0/EXEC/ICONS/SAVEDATA/SAVEPT01.PNG.", ""},
            {nullptr, "/app0/EXEC/ICONS/SAVEDATA/SAVEPT01.PNG", "picture one"},
            {&no_icon, nullptr, ""},
        };
        for (const auto& row : rows) {
            const save_list list{{}, names, 1, 0, row.item};
            runtime_savedata_preview_path(row.path);
            // The marker tells a preview set to nothing from one that was never set.
            overlay.preview = "(none)";
            KW_CHILD_CHECK(open(1, 1, &list) == 0);
            // Picks SLOT1, which is item 1 behind a new-save item and item 0 without one; the
            // preview is then read from the overwrite question.
            overlay.answer = row.item ? 1 : 0;
            KW_CHILD_CHECK(save_status() == kStatusRunning);
            KW_CHILD_CHECK(overlay.preview == row.preview);
            // The question is still open, so the dialog is closed before the next row opens it.
            KW_CHILD_CHECK(save_close() == 0);
        }
        return 0;
    });
}

TEST_F(SaveDataDialog, LoadingTakesTheChoiceAtOnceInPortuguese) {
    in_child([&] {
        setenv("KW_UI_LANGUAGE", "pt", 1);
        dialogs_set_switches(dialog_switches::from_environment()); // as at start
        const char names[1][32] = {"SLOT9"};
        const save_list list{{}, names, 1, 0, nullptr};
        // Type 2 loads and type 1 saves. Loading has nothing to overwrite, so the choice below
        // finishes without a question.
        KW_CHILD_CHECK(open(1, 2, &list) == 0);
        KW_CHILD_CHECK(overlay.title == "Carregar jogo");
        // No param.bin: the name and the default detail.
        KW_CHILD_CHECK(overlay.items == std::vector<std::string>{"SLOT9\nDificuldade / tempo de jogo indispon\u00edveis"});
        overlay.answer = 0;
        KW_CHILD_CHECK(save_status() == kStatusFinished && overlay.confirms == 0);
        KW_CHILD_CHECK(open(1, 1, &list) == 0 && overlay.title == "Salvar jogo");
        overlay.answer = 5; // beyond the items: cancelled
        KW_CHILD_CHECK(save_status() == kStatusFinished);
        save_result_record r{};
        // The result succeeds although both name and param are null.
        KW_CHILD_CHECK(save_result(&r) == 0 && r.result == 1 && r.button == 0);
        return 0;
    });
}

TEST_F(SaveDataDialog, CancelledWithoutItemsOrWindowAndTheOtherModes) {
    in_child([&] {
        // With no list there is nothing to choose, so the dialog finishes as cancelled without a
        // window.
        KW_CHILD_CHECK(open(1, 1, nullptr) == 0);
        KW_CHILD_CHECK(dialog(kSaveDataDialog).status == kStatusFinished && overlay.begins == 0);
        save_result_record r{};
        KW_CHILD_CHECK(save_result(&r) == 0 && r.result == 1 && r.button == 0);
        // Now there is an item but no window. The list is cancelled with result 1, where a message
        // would be acknowledged.
        overlay.opens = false;
        const save_new_item item{};
        const save_list list{{}, nullptr, 0, 0, &item};
        KW_CHILD_CHECK(open(1, 1, &list) == 0 && save_status() == kStatusFinished);
        KW_CHILD_CHECK(save_result(&r) == 0 && r.result == 1);
        KW_CHILD_CHECK(save_close() == kDialogNotRunning);
        // Mode 5 keeps running until it is closed and accepts progress values, while mode 3 below
        // is finished by the first poll.
        KW_CHILD_CHECK(open(5, 1, nullptr) == 0 && save_status() == kStatusRunning);
        KW_CHILD_CHECK(save_result(&r) == kDialogNotFinished);
        KW_CHILD_CHECK(dialog_progress_value(kSaveDataDialog, 0) == 0);
        KW_CHILD_CHECK(save_close() == 0 && save_status() == kStatusFinished);
        KW_CHILD_CHECK(open(3, 1, nullptr) == 0 && save_status() == kStatusFinished);
        KW_CHILD_CHECK(dialog(kSaveDataDialog).answer == 1);
        // The dialog is finished here, so the error comes from the null record alone.
        KW_CHILD_CHECK(save_result(nullptr) == kDialogNullArgument);
        KW_CHILD_CHECK(save_terminate() == 0 && save_open(&parameter) == kDialogNotInitialized);
        return 0;
    });
}

} // namespace
