// The save-data dialog: the game's saves as the overlay's choice list with
// their details and icons, "New save" first when the game offers one, and an
// overwrite question with the new save's preview before a save is replaced.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "dialog_texts.h"
#include "dialog_utf.h"
#include "dialogs.h"
#include "guest_access.h"
#include "guest_files.h"
#include "runtime_interface.h"
#include "savedata.h"

namespace {

// Lets the player pick a save and confirms before one is replaced. save_open copies the request
// into save_dialog, finds a preview for the save type and shows the list. From then on save_status
// moves things along: it polls the overlay and, depending on the stage, cancels, takes the choice,
// asks the overwrite question or returns to the list. The game must therefore keep calling it
// until the status is finished. save_result then reports the choice, and save_close or
// save_terminate drops the preview.
constexpr std::size_t kSaveModeAt = 52;
constexpr std::size_t kTypeAt = 56;
constexpr std::size_t kListAt = 72;
constexpr std::size_t kUserDataAt = 112;
// Counted from the list record that kListAt points to; the two icon offsets below count from the
// new-item record inside that list.
constexpr std::size_t kListNamesAt = 16;
constexpr std::size_t kListCountAt = 24;
constexpr std::size_t kListNewItemAt = 32;
constexpr std::size_t kNewItemIconAt = 8;
constexpr std::size_t kNewItemIconSizeAt = 16;

constexpr std::size_t kNames = 32;
constexpr std::size_t kNameBytes = 32;
// One row per save plus the new-save row, 33 in all.
constexpr std::size_t kLabels = kNames + 1;
// Holds the longest label: title and subtitle of up to 255 bytes, a date of up to 63, a detail of
// up to 2047 and three newlines make 2623, plus the zero.
constexpr std::size_t kLabelBytes = 2700;
constexpr std::size_t kIconPathBytes = 720;
// A full label of 2699 bytes still fits together with the question's text and its two newlines.
constexpr std::size_t kQuestionBytes = 2800;
// 4 MiB, applied both to icons from memory and to preview files.
constexpr u64 kPreviewMax = 0x400000;
constexpr s32 kUser = 1;

enum save_mode : s32 { kSaveModeList = 1, kSaveModeProgressBar = 5 };
enum save_type : s32 { kTypeSave = 1, kTypeLoad = 2 };
// Tells save_status what the overlay's next answer refers to; with kStageNone it does not poll.
enum save_stage : s32 { kStageNone, kStageList, kStageQuestion };

struct save_state {
    s32 mode;
    s32 result; // 1 = cancelled
    s32 type;
    u64 user_data;
    // The first `listed` entries are filled without gaps. After a choice, entry 0 holds the chosen
    // name, or is empty for a new save.
    char names[kNames][kNameBytes];
    s32 listed; // after an answer: the chosen flag
    s32 new_item;
    s32 stage;
    s32 waiting; // the item the overwrite question is about
    std::unique_ptr<u8[]> preview;
    u64 preview_size;
};
save_state save_dialog;
// Labels and icon paths are indexed by row, not by save. They are static so that the strings
// handed to the overlay outlive save_show_list.
char save_labels[kLabels][kLabelBytes];
char save_icons[kLabels][kIconPathBytes];
char save_question[kQuestionBytes];
// Only the pointer is kept, so the string must still be there when save_open reads it. Opening a
// dialog does not clear it.
const char* save_preview_path = nullptr;

void free_preview() {
    save_dialog.preview.reset();
    save_dialog.preview_size = 0;
}

bool keep_preview(const void* bytes, u64 size) {
    // The size comes from the game, so it is bounded before it is used for the allocation.
    if (!bytes || size < 1 || size > kPreviewMax) {
        return false;
    }
    save_dialog.preview.reset(new u8[size]);
    std::memcpy(save_dialog.preview.get(), bytes, size);
    save_dialog.preview_size = size;
    return true;
}

// A preview path the game may hand: "/app0/EXEC/ICONS/SAVEDATA/SAVEPT", two
// digits, ".PNG"; nothing else is opened.
bool preview_path_valid(const char* path) {
    constexpr char kStem[] = "/app0/EXEC/ICONS/SAVEDATA/SAVEPT";
    constexpr std::size_t kStemLength = sizeof kStem - 1;
    std::size_t length = 0;
    // 38 is the stem's 32 characters, two digits and the four of ".PNG". Settling the length first
    // keeps the reads of the tail inside the string: SAVEPT07.PNG passes, SAVEPT7.PNG is one
    // short.
    if (!path || !guest_string_length(path, 39, &length) || length != 38 ||
        std::strncmp(path, kStem, kStemLength) != 0) {
        return false;
    }
    const char* tail = path + kStemLength;
    return tail[0] >= '0' && tail[0] <= '9' && tail[1] >= '0' && tail[1] <= '9' && std::strcmp(tail + 2, ".PNG") == 0;
}

void load_preview_file(const char* path) {
    const int fd = runtime_file_open(path, 0, 0);
    if (fd < 0) {
        return;
    }
    // Seeking to the end gives the size; the second seek goes back to the start for reading.
    const s64 size = runtime_file_lseek(fd, 0, 2);
    if (size >= 1 && static_cast<u64>(size) <= kPreviewMax && runtime_file_lseek(fd, 0, 0) == 0) {
        std::unique_ptr<u8[]> bytes(new u8[static_cast<u64>(size)]);
        s64 got = 0;
        // A read may return less than asked, so it repeats until the size is reached. A file that
        // ends early leaves the preview as it was, since the bytes move over only when complete.
        while (got < size) {
            const s64 n = runtime_file_read(fd, bytes.get() + got, static_cast<u64>(size - got));
            if (n <= 0) {
                break;
            }
            got += n;
        }
        if (got == size) {
            save_dialog.preview = std::move(bytes);
            save_dialog.preview_size = static_cast<u64>(size);
        }
    }
    runtime_file_close(fd);
}

// One save's label, in the list form or the question form (for the question).
void save_label(const char* name, bool question, char* out, std::size_t size) {
    const char* fallback = save_text(kTextDetailUnavailable);
    u8 record[kSaveParamBytes];
    // Without a readable parameter record the list still shows the save under its directory name,
    // so it can be chosen.
    if (runtime_savedata_param(kUser, name, record) != 0) {
        std::snprintf(out, size, "%s\n%s", question ? save_text(kTextLocationUnavailable) : name, fallback);
        return;
    }
    char date[64];
    s64 seconds = 0;
    std::memcpy(&seconds, record + kSaveParamTimeAt, sizeof seconds);
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm local{};
    // A time of zero or less counts as missing and is not shown as a date around 1970.
    if (seconds <= 0 || !localtime_r(&when, &local) || std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local) == 0) {
        std::snprintf(date, sizeof date, "%s", save_text(kTextDateUnavailable));
    }
    char title[256], subtitle[256], detail[2048];
    // The record holds the title in bytes 0 to 127, the subtitle in 128 to 255 and the detail from
    // 256 on. A Latin-1 byte can double in size, so a title of 128 such bytes stops after 126
    // characters, with 252 bytes written.
    save_utf8(reinterpret_cast<const char*>(record), 128, title, sizeof title);
    save_utf8(reinterpret_cast<const char*>(record + 128), 128, subtitle, sizeof subtitle);
    save_utf8(reinterpret_cast<const char*>(record + 256), 1024, detail, sizeof detail);
    const char* shown_detail = detail[0] != '\0' ? detail : fallback;
    if (question) {
        std::snprintf(out, size, "%s\n%s\n%s", subtitle[0] != '\0' ? subtitle : save_text(kTextLocationUnavailable),
                      date, shown_detail);
    } else {
        // The subtitle brings its own newline, so an empty one leaves no blank line.
        std::snprintf(out, size, "%s\n%s%s%s\n%s", title[0] != '\0' ? title : name, subtitle,
                      subtitle[0] != '\0' ? "\n" : "", date, shown_detail);
    }
}

void finish_save(s32 result, u32 button) {
    // Ends the polling; the shared status then lets save_result answer.
    save_dialog.stage = kStageNone;
    save_dialog.result = result;
    dialog(kSaveDataDialog).answer = button;
    dialog(kSaveDataDialog).status = kStatusFinished;
}

void cancel_save() {
    finish_save(1, 0);
    std::printf("Runtime: SaveDataDialog list: %s%s\n", "cancelled", "");
}

// The list, with `selected` chosen: new-save item first, then the saves.
void save_show_list(int selected) {
    const char* items[kLabels];
    const char* pictures[kLabels];
    int count = 0;
    // The new-save row shifts the saves down by one: with it, save 0 is row 1. choose,
    // ask_overwrite and save_status undo the shift with saves_from.
    if (save_dialog.new_item) {
        items[count] = save_text(kTextNewSave);
        pictures[count++] = nullptr;
    }
    for (s32 i = 0; i < save_dialog.listed; ++i, ++count) {
        save_label(save_dialog.names[i], false, save_labels[count], kLabelBytes);
        items[count] = save_labels[count];
        const bool icon = runtime_savedata_icon(kUser, save_dialog.names[i], save_icons[count], kIconPathBytes) == 0;
        pictures[count] = icon ? save_icons[count] : nullptr;
    }
    const char* title = save_dialog.type == kTypeSave   ? save_text(kTextSaveGame)
                        : save_dialog.type == kTypeLoad ? save_text(kTextLoadGame)
                                                        : save_text(kTextDeleteSave);
    // With no rows, or when the overlay cannot show the list, the dialog ends as cancelled.
    if (count >= 1 && dialogs_overlay().choice_begin(title, items, pictures, count, selected)) {
        save_dialog.stage = kStageList;
        dialog(kSaveDataDialog).status = kStatusRunning;
        return;
    }
    finish_save(1, 0);
}

void choose(int item) {
    const int saves_from = save_dialog.new_item ? 1 : 0;
    finish_save(0, 1);
    if (item < saves_from) {
        save_dialog.names[0][0] = '\0';
        // From here on `listed` is a flag and no longer a count. The empty name is what tells
        // save_result that no existing save was chosen.
        save_dialog.listed = save_dialog.listed > 0 ? 1 : 0;
        std::printf("Runtime: SaveDataDialog list: %s%s\n", "chose ", "new save");
        return;
    }
    // Moves the chosen name to the front, where save_result looks for it. With a new-save row,
    // item 2 copies names[1]. The first save copies onto itself, which memmove allows and memcpy
    // does not.
    std::memmove(save_dialog.names[0], save_dialog.names[item - saves_from], kNameBytes);
    save_dialog.listed = 1;
    std::printf("Runtime: SaveDataDialog list: %s%s\n", "chose ",
                save_dialog.names[0][0] != '\0' ? save_dialog.names[0] : "new save");
}

void ask_overwrite(int item) {
    const int saves_from = save_dialog.new_item ? 1 : 0;
    char label[kLabelBytes];
    save_label(save_dialog.names[item - saves_from], true, label, sizeof label);
    std::snprintf(save_question, sizeof save_question, "%s\n\n%s", save_text(kTextOverwriteQuestion), label);
    const char* buttons[2] = {save_text(kTextOverwrite), save_text(kTextCancel)};
    // The 1 preselects Cancel, so a hasty confirmation does not replace a save. The preview may be
    // null with size 0; the last text is the fallback for that.
    if (dialogs_overlay().choice_confirm(save_question, buttons, 2, 1, save_dialog.preview.get(),
                                         save_dialog.preview_size, save_text(kTextNewSave),
                                         save_text(kTextPreviewUnavailable))) {
        save_dialog.stage = kStageQuestion;
        save_dialog.waiting = item;
        return;
    }
    // If the question cannot be shown, the dialog is cancelled, as the save must not be replaced
    // without a yes.
    cancel_save();
}

} // namespace

extern "C" void runtime_savedata_preview_path(const char* path) { save_preview_path = path; }

s32 save_open(const void* parameter) {
    if (const s32 refused = dialog_open_check(kSaveDataDialog, parameter)) {
        return refused;
    }
    free_preview();
    save_dialog = {};
    save_dialog.mode = field<s32>(parameter, kSaveModeAt);
    save_dialog.type = field<s32>(parameter, kTypeAt);
    save_dialog.user_data = field<u64>(parameter, kUserDataAt);
    const void* new_item = nullptr;
    if (const void* list = field<const void*>(parameter, kListAt)) {
        const auto* names = field<const char(*)[kNameBytes]>(list, kListNamesAt);
        const u32 count = field<u32>(list, kListCountAt);
        // Takes at most 32 names and skips empty entries, so the stored names stay packed and a
        // row maps straight to an index.
        for (u32 i = 0; names && i < count && save_dialog.listed < static_cast<s32>(kNames); ++i) {
            if (names[i][0] != '\0') {
                // Copies 31 bytes and sets the last to zero, so a name that fills its field is
                // still terminated.
                std::memcpy(save_dialog.names[save_dialog.listed], names[i], kNameBytes - 1);
                save_dialog.names[save_dialog.listed++][kNameBytes - 1] = '\0';
            }
        }
        new_item = field<const void*>(list, kListNewItemAt);
        save_dialog.new_item = new_item ? 1 : 0;
    }
    dialog_entry& d = dialog(kSaveDataDialog);
    // Only the list mode goes to the overlay. A progress bar runs until the game closes it; other
    // modes finish at once.
    if (save_dialog.mode != kSaveModeList) {
        if (save_dialog.mode == kSaveModeProgressBar) {
            std::printf("Runtime: %s progress bar opened (runs until closed)\n", d.name);
            d.status = kStatusRunning;
            d.answer = 0;
        } else {
            dialog_finish_at_once(kSaveDataDialog);
        }
        return 0;
    }
    if (save_dialog.type == kTypeSave) {
        // The icon that the game supplies in memory comes first; the file is tried only when that
        // icon is missing or out of bounds.
        const bool icon = new_item && keep_preview(field<const void*>(new_item, kNewItemIconAt),
                                                   field<u64>(new_item, kNewItemIconSizeAt));
        if (!icon && preview_path_valid(save_preview_path)) {
            load_preview_file(save_preview_path);
        }
    }
    save_show_list(0);
    return 0;
}

s32 save_status() {
    if (save_dialog.stage == kStageNone) {
        return static_cast<s32>(dialog(kSaveDataDialog).status);
    }
    const int chosen = dialogs_overlay().choice_poll();
    if (chosen == -1) {
        return static_cast<s32>(dialog(kSaveDataDialog).status);
    }
    const int saves_from = save_dialog.new_item ? 1 : 0;
    const int items = saves_from + save_dialog.listed;
    if (save_dialog.stage == kStageQuestion) {
        // Button 0 is Overwrite. Any other answer, including a cancel, goes back to the list with
        // the same row selected; this works because choose alone shortens the list.
        if (chosen == 0) {
            choose(save_dialog.waiting);
        } else {
            save_show_list(save_dialog.waiting);
        }
    } else if (chosen < 0 || chosen >= items) {
        cancel_save();
    } else if (chosen >= saves_from && save_dialog.type == kTypeSave) {
        ask_overwrite(chosen);
    } else {
        choose(chosen);
    }
    return static_cast<s32>(dialog(kSaveDataDialog).status);
}

s32 save_close() {
    free_preview();
    // Keeps save_status from polling for an answer to a dialog that has been closed.
    save_dialog.stage = kStageNone;
    dialog_entry& d = dialog(kSaveDataDialog);
    if (d.status != kStatusRunning) {
        return kDialogNotRunning;
    }
    d.status = kStatusFinished;
    return 0;
}

s32 save_terminate() {
    free_preview();
    save_dialog.stage = kStageNone;
    return dialog_terminate(kSaveDataDialog);
}

s32 save_result(void* result) {
    if (dialog(kSaveDataDialog).status != kStatusFinished) {
        return kDialogNotFinished;
    }
    if (!result) {
        return kDialogNullArgument;
    }
    // A name is reported only for an accepted choice; otherwise the game gets an empty one.
    const bool named = save_dialog.listed && save_dialog.result == 0;
    const char* name = named ? save_dialog.names[0] : "";
    u8* out = static_cast<u8*>(result);
    const s32 head[2] = {save_dialog.mode, save_dialog.result};
    const u32 button = dialog(kSaveDataDialog).answer;
    // Mode and result fill bytes 0 to 7, the button 8 to 11, and the game's own user data goes
    // back unchanged at 32.
    if (!guest_copy_out(out, head, sizeof head) || !guest_copy_out(out + 8, &button, sizeof button) ||
        !guest_copy_out(out + 32, &save_dialog.user_data, sizeof save_dialog.user_data)) {
        return kDialogNullArgument;
    }
    // The game puts pointers to its own buffers at 16 and 24, and either may be null. The name is
    // written as a full 32 bytes padded with zeros.
    if (char* name_field = field<char*>(out, 16)) {
        char cut[kNameBytes] = {};
        std::snprintf(cut, sizeof cut, "%s", name);
        guest_copy_out(name_field, cut, sizeof cut);
    }
    // The parameter record is fetched only for an existing save, as a new one has no name to look
    // up.
    if (void* record = field<void*>(out, 24); record && name[0] != '\0') {
        runtime_savedata_param(kUser, name, record);
    }
    return 0;
}

s32 save_ready_to_display() { return 1; }
