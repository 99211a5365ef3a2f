// The message dialog and the dialogs that finish at once: the automatic
// answers, the overlay's answers, the paths without a window, the common
// state rules and the texts in both languages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "child_check.h"
#include "console_error.h"
#include "dialogs.h"
#include "dialogs_fake_overlay.h"
#include "process.h"

namespace {

// The game's records, at the offsets the library reads.
struct user_message {
    u32 button_type;
    u32 reserved;
    const char* text;
    // Read for type 9 in these tests; a null entry is replaced by its number, so {"Left", nullptr}
    // shows "Left" and "2".
    const char* const* button_texts;
};
struct msg_parameter {
    u8 head[56];
    u32 mode;
    u32 reserved;
    const user_message* message;
};
// The 56-byte head, mode and reserved put the pointer at 56 + 4 + 4 = 64.
static_assert(offsetof(msg_parameter, message) == 64);

struct msg_result_record {
    u32 mode;
    // 0 for an answer and 1 for a cancel. It is separate from button, since No in a Yes/No message
    // is button 2 with result 0, while Cancel in an OK/Cancel message is button 2 with result 1.
    s32 result;
    u32 button;
    u8 reserved[32];
};

class MsgDialog : public testing::Test {
protected:
    void SetUp() override {
        overlay.install();
        // Opening needs an initialized dialog. A failure here is fatal, so the test body does not
        // run on a dialog in the wrong state.
        ASSERT_EQ(dialog_initialize(kMsgDialog), 0);
    }
    // The dialog's state outlives the fixture, and initializing it twice is an error, so it has to
    // be terminated before the next SetUp.
    void TearDown() override { msg_terminate(); }

    // Opens a user message of the type and gives the status after one poll.
    s32 open(u32 type, const char* const* texts = nullptr) {
        message = {type, 0, "Continue?", texts};
        parameter = {};
        // Mode 1 is a user message and reads the message record; the tests below use 2 for a
        // progress bar and 3 for a system message.
        parameter.mode = 1;
        parameter.message = &message;
        EXPECT_EQ(msg_open(&parameter), 0);
        return msg_status();
    }
    msg_result_record result() {
        msg_result_record r{};
        // Succeeds only on a finished dialog, so callers poll to kStatusFinished first.
        EXPECT_EQ(msg_result(&r), 0);
        return r;
    }

    fake_overlay overlay;
    user_message message{};
    msg_parameter parameter{};
};

TEST_F(MsgDialog, AutomaticAnswersByType) {
    const scoped_switches automatic(nullptr, nullptr, "1", nullptr);
    // The automatic answer is the button the type preselects, not always the first: types 7 and 8
    // give button 2, which for type 8 is Cancel and so result 1. Type 6 has only Cancel and gives
    // button 0 with result 1.
    const struct {
        u32 type, button;
        s32 result;
    } rows[] = {{0, 1, 0}, {1, 1, 0}, {3, 1, 0}, {4, 1, 0}, {6, 0, 1}, {7, 2, 0}, {8, 2, 1}, {9, 1, 0}, {12, 1, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(open(row.type), kStatusFinished);
        const msg_result_record r = result();
        EXPECT_EQ(r.mode, 1u);
        EXPECT_EQ(r.button, row.button);
        EXPECT_EQ(r.result, row.result);
    }
    // Automatic answers must never reach the overlay.
    EXPECT_EQ(overlay.begins, 0);
}

TEST_F(MsgDialog, AutomaticAnswersNeedAValueOtherThanZero) {
    const scoped_switches automatic(nullptr, nullptr, "0", nullptr);
    EXPECT_EQ(open(7), kStatusRunning);
    EXPECT_EQ(overlay.begins, 1);
}

TEST_F(MsgDialog, OverlayAnswersByTypeAndChoice) {
    const scoped_switches automatic(nullptr, nullptr, nullptr, nullptr);
    const char* const game_texts[2] = {"Left", nullptr};
    // The answer is the index of the chosen item, or -2 when the window is dismissed. A choice
    // normally gives button = index + 1, so type 3 with answer 1 gives button 2. A dismissal
    // depends on the type: 7 and 8 take their second button, 9 gives button 0 with result 1.
    const struct {
        u32 type;
        int answer;
        u32 button;
        s32 result;
        std::vector<std::string> items;
        int first;
    } rows[] = {
        {7, -2, 2, 0, {"Yes", "No"}, 1},   {8, -2, 2, 1, {"OK", "Cancel"}, 1}, {1, 0, 1, 0, {"Yes", "No"}, 0},
        {1, 1, 2, 0, {"Yes", "No"}, 0},    {3, 0, 1, 0, {"OK", "Cancel"}, 0},  {3, 1, 2, 1, {"OK", "Cancel"}, 0},
        {6, 0, 0, 1, {"Cancel"}, 0},       {9, -2, 0, 1, {"Left", "2"}, 0},    {9, 1, 2, 0, {"Left", "2"}, 0},
        {0, 0, 1, 0, {"OK"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << "type " << row.type << " answer " << row.answer);
        // open() polls once itself, so the previous row's answer would finish this message before
        // its items are checked; -1 means not answered yet.
        overlay.answer = -1;
        EXPECT_EQ(open(row.type, row.type == 9 ? game_texts : nullptr), kStatusRunning);
        EXPECT_EQ(overlay.title, "Continue?");
        EXPECT_EQ(overlay.items, row.items);
        EXPECT_EQ(overlay.selected, row.first);
        // The state is checked before the pointer: a null record while running gives
        // kDialogNotFinished.
        EXPECT_EQ(msg_result(nullptr), kDialogNotFinished);
        overlay.answer = row.answer;
        EXPECT_EQ(msg_status(), kStatusFinished);
        const msg_result_record r = result();
        EXPECT_EQ(r.button, row.button);
        EXPECT_EQ(r.result, row.result);
    }
}

TEST_F(MsgDialog, WithoutAWindowMessagesFinishAndCancelOnlyShowsANotification) {
    const scoped_switches automatic(nullptr, nullptr, nullptr, nullptr);
    // Without a window, type 8 is acknowledged with OK, button 1, unlike its automatic answer of
    // button 2.
    overlay.opens = false;
    EXPECT_EQ(open(8), kStatusFinished);
    EXPECT_EQ(result().button, 1u);
    EXPECT_EQ(result().result, 0);
    EXPECT_EQ(open(6), kStatusRunning);
    // Only type 6 leaves a notification; the type 8 message before it added none.
    EXPECT_EQ(overlay.toasts, std::vector<std::string>{"Continue?"});
    EXPECT_EQ(msg_close(), 0);
    EXPECT_EQ(msg_status(), kStatusFinished);
}

TEST_F(MsgDialog, ProgressBarsAndNotificationsRunUntilClosed) {
    for (const u32 type : {2u, 5u}) {
        EXPECT_EQ(open(type), kStatusRunning);
        EXPECT_EQ(dialog_progress_value(kMsgDialog, 0), 0);
        EXPECT_EQ(msg_close(), 0);
        // A second close before any poll is still accepted, and the next open() works without
        // initializing again.
        EXPECT_EQ(msg_close(), 0);
    }
    EXPECT_EQ(overlay.toasts.size(), 2u);
    parameter = {};
    parameter.mode = 2;
    EXPECT_EQ(msg_open(&parameter), 0);
    EXPECT_EQ(msg_status(), kStatusRunning);
    // The bar is running here, so the error comes from target 1 alone; after the close even target
    // 0 is refused.
    EXPECT_EQ(dialog_progress_value(kMsgDialog, 1), kDialogBadProgressTarget);
    EXPECT_EQ(msg_close(), 0);
    EXPECT_EQ(dialog_progress_value(kMsgDialog, 0), kDialogNotRunning);
    // A system message, or a user message without its record, is acknowledged.
    parameter.mode = 3;
    EXPECT_EQ(msg_open(&parameter), 0);
    EXPECT_EQ(msg_status(), kStatusFinished);
    EXPECT_EQ(result().button, 1u);
}

TEST_F(MsgDialog, CommonStateRules) {
    EXPECT_EQ(dialog_initialize(kMsgDialog), kDialogAlreadyInitialized);
    EXPECT_EQ(msg_open(nullptr), kDialogNullArgument);
    EXPECT_EQ(msg_close(), kDialogNotRunning);
    EXPECT_EQ(msg_terminate(), 0);
    EXPECT_EQ(msg_status(), kStatusNone);
    EXPECT_EQ(msg_terminate(), kDialogNotInitialized);
    EXPECT_EQ(msg_open(&parameter), kDialogNotInitialized);
    // The dialog can be initialized again after a terminate, which also leaves it as TearDown
    // expects.
    EXPECT_EQ(dialog_initialize(kMsgDialog), 0);
    EXPECT_EQ(msg_status(), kStatusInitialized);
}

TEST_F(MsgDialog, PortugueseButtons) {
    const scoped_switches automatic(nullptr, nullptr, nullptr, nullptr);
    // The interface language wins over the numeric one: "en" with 7 stays English. When it is
    // unset the number decides, with 7 giving Portuguese and 1 English.
    const struct {
        const char *ui, *language;
        std::vector<std::string> items;
    } rows[] = {
        {"pt", nullptr, {"Sim", "N\u00e3o"}},  {"pt_BR", "1", {"Sim", "N\u00e3o"}}, {nullptr, "7", {"Sim", "N\u00e3o"}},
        {"", "17", {"Sim", "N\u00e3o"}},       {"en", "7", {"Yes", "No"}},           {nullptr, "1", {"Yes", "No"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << (row.ui ? row.ui : "(unset)") << " " << (row.language ? row.language : ""));
        const scoped_switches language(row.ui, row.language, nullptr, nullptr);
        open(1);
        EXPECT_EQ(overlay.items, row.items);
        // The menu is still open, so it is closed before the next row opens another.
        msg_close();
    }
}

// The switches are read once: clearing the variable later changes nothing.
TEST_F(MsgDialog, AutomaticAnswersAreReadOnceAtStart) {
    // The variable and the switches are changed in a child process, so the other tests keep
    // theirs.
    const kwtest::Result r = kwtest::run_in_child([&] {
        setenv("KW_AUTO_DIALOGS", "1", 1);
        dialogs_set_switches(dialog_switches::from_environment()); // as at start
        // The first round removes the variable after its answer, so the second shows that the
        // stored switch is used: type 7 must again give button 2.
        for (int round = 0; round < 2; ++round) {
            KW_CHILD_CHECK(open(7) == kStatusFinished);
            const msg_result_record answered = result();
            KW_CHILD_CHECK(answered.button == 2 && answered.result == 0);
            unsetenv("KW_AUTO_DIALOGS");
        }
        // Checked inside the child, because the parent's overlay does not see what happened there.
        KW_CHILD_CHECK(overlay.begins == 0);
        return 0;
    });
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(ImmediateDialogs, OpenFinishAtOnceAndAnswerCancelled) {
    // The error dialog takes its code from the second word, which is why its line ends in
    // 0x80020003.
    const u32 error_parameter[2] = {0, 0x80020003u};
    const struct {
        dialog_kind kind;
        s32 (*open)(const void*);
        const char* line;
    } rows[] = {
        {kNpProfileDialog, dialog_open_at_once<kNpProfileDialog>, "NpProfileDialog opened"},
        {kNpCommerceDialog, dialog_open_at_once<kNpCommerceDialog>, "NpCommerceDialog opened"},
        {kNpFriendListDialog, dialog_open_at_once<kNpFriendListDialog>, "NpFriendListDialog opened"},
        {kErrorDialog, error_dialog_open, "ErrorDialog for error 0x80020003"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        EXPECT_EQ(row.open(error_parameter), kDialogNotInitialized);
        ASSERT_EQ(dialog_initialize(row.kind), 0);
        EXPECT_EQ(dialog_cancelled_result(row.kind, nullptr), kDialogNotFinished);
        // The refused null parameter must leave the dialog initialized, or the valid open below
        // would fail.
        EXPECT_EQ(row.open(nullptr), kDialogNullArgument);
        testing::internal::CaptureStdout();
        EXPECT_EQ(row.open(error_parameter), 0);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(row.line), std::string::npos);
        // Read straight from the dialog's state: it is finished by the open itself, without a
        // poll.
        EXPECT_EQ(dialog(row.kind).status, kStatusFinished);
        EXPECT_EQ(dialog(row.kind).answer, 1u);
        // Starting from 7 shows that both words are written, the second with 0.
        s32 answer[2] = {7, 7};
        EXPECT_EQ(dialog_cancelled_result(row.kind, answer), 0);
        EXPECT_EQ(answer[0], 1);
        EXPECT_EQ(answer[1], 0);
        EXPECT_EQ(dialog_terminate(row.kind), 0);
    }
    s32 profile = 5;
    // Every dialog in the table has been terminated by now, so this result needs no open dialog,
    // and a null pointer is accepted too.
    EXPECT_EQ(profile_dialog_result(&profile), 0);
    EXPECT_EQ(profile, 0);
    EXPECT_EQ(profile_dialog_result(nullptr), 0);
}

} // namespace
