// The common dialogs' rows of the binding chain, asked right after the
// service table; the common dialog's own initialise is that table's row.
#include "binding_table.h"
#include "dialogs.h"

namespace {

// Connects the names a game calls to the dialog handlers. The dialogs that finish at once mostly
// use the shared templates, stamped out per kind, while the message, save-data and text-input
// dialogs have handlers of their own that also drive the overlay. Where a dialog has both
// UpdateStatus and GetStatus, the two rows share one function, so for the message and save-data
// dialogs either call collects the player's answer. Text input has no separate open call: its Init
// row starts the entry, and its Term and Abort rows both just clear the state.
const runtime_binding kDialogsBindings[] = {
    KW_BIND("sceMsgDialogInitialize", dialog_initialize_of<kMsgDialog>),
    KW_BIND("sceMsgDialogOpen", msg_open),
    KW_BIND("sceMsgDialogUpdateStatus", msg_status),
    KW_BIND("sceMsgDialogGetStatus", msg_status),
    KW_BIND("sceMsgDialogTerminate", msg_terminate),
    KW_BIND("sceMsgDialogClose", msg_close),
    KW_BIND("sceMsgDialogProgressBarSetValue", dialog_progress_of<kMsgDialog>),
    KW_BIND("sceMsgDialogGetResult", msg_result),
    KW_BIND("sceSaveDataDialogInitialize", dialog_initialize_of<kSaveDataDialog>),
    KW_BIND("sceSaveDataDialogOpen", save_open),
    KW_BIND("sceSaveDataDialogUpdateStatus", save_status),
    KW_BIND("sceSaveDataDialogGetStatus", save_status),
    KW_BIND("sceSaveDataDialogTerminate", save_terminate),
    KW_BIND("sceSaveDataDialogClose", save_close),
    KW_BIND("sceSaveDataDialogProgressBarSetValue", dialog_progress_of<kSaveDataDialog>),
    KW_BIND("sceSaveDataDialogGetResult", save_result),
    KW_BIND("sceSaveDataDialogIsReadyToDisplay", save_ready_to_display),
    KW_BIND("sceNpProfileDialogInitialize", dialog_initialize_of<kNpProfileDialog>),
    KW_BIND("sceNpProfileDialogOpen", dialog_open_at_once<kNpProfileDialog>),
    KW_BIND("sceNpProfileDialogUpdateStatus", dialog_status_of<kNpProfileDialog>),
    KW_BIND("sceNpProfileDialogTerminate", dialog_terminate_of<kNpProfileDialog>),
    KW_BIND("sceNpProfileDialogGetResult", profile_dialog_result),
    KW_BIND("sceNpCommerceDialogInitialize", dialog_initialize_of<kNpCommerceDialog>),
    KW_BIND("sceNpCommerceDialogOpen", dialog_open_at_once<kNpCommerceDialog>),
    KW_BIND("sceNpCommerceDialogUpdateStatus", dialog_status_of<kNpCommerceDialog>),
    KW_BIND("sceNpCommerceDialogTerminate", dialog_terminate_of<kNpCommerceDialog>),
    KW_BIND("sceNpCommerceDialogClose", dialog_close_of<kNpCommerceDialog>),
    KW_BIND("sceNpCommerceDialogGetResult", dialog_cancelled_result_of<kNpCommerceDialog>),
    KW_BIND("sceNpFriendListDialogInitialize", dialog_initialize_of<kNpFriendListDialog>),
    KW_BIND("sceNpFriendListDialogOpen", dialog_open_at_once<kNpFriendListDialog>),
    KW_BIND("sceNpFriendListDialogUpdateStatus", dialog_status_of<kNpFriendListDialog>),
    KW_BIND("sceNpFriendListDialogGetStatus", dialog_status_of<kNpFriendListDialog>),
    KW_BIND("sceNpFriendListDialogGetResult", dialog_cancelled_result_of<kNpFriendListDialog>),
    KW_BIND("sceNpFriendListDialogClose", dialog_close_of<kNpFriendListDialog>),
    KW_BIND("sceNpFriendListDialogTerminate", dialog_terminate_of<kNpFriendListDialog>),
    KW_BIND("sceErrorDialogInitialize", dialog_initialize_of<kErrorDialog>),
    KW_BIND("sceErrorDialogOpen", error_dialog_open),
    KW_BIND("sceErrorDialogUpdateStatus", dialog_status_of<kErrorDialog>),
    KW_BIND("sceErrorDialogGetStatus", dialog_status_of<kErrorDialog>),
    KW_BIND("sceErrorDialogClose", dialog_close_of<kErrorDialog>),
    KW_BIND("sceErrorDialogTerminate", dialog_terminate_of<kErrorDialog>),
    KW_BIND("sceImeDialogInit", ime_init),
    KW_BIND("sceImeDialogGetStatus", ime_status),
    KW_BIND("sceImeDialogGetResult", ime_result),
    KW_BIND("sceImeDialogTerm", ime_clear),
    KW_BIND("sceImeDialogAbort", ime_clear),
};

} // namespace

// Publishes the table under the name dialogs. The array sits in an unnamed namespace and cannot be
// named from another source file, so this line is its way out. The array's length follows from its
// rows, so a new row needs no count changed beside it, but its handler must be declared in
// dialogs.h and take the arguments that the game passes for that name.
KW_BINDINGS(dialogs, kDialogsBindings)
