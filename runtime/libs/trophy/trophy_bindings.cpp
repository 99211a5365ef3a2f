// The trophy library's rows of the binding chain, asked right after the
// common dialogs' rows.
#include "binding_table.h"
#include "trophy.h"

namespace {

const runtime_binding kTrophyBindings[] = {
    KW_BIND("sceNpTrophyCreateContext", trophy_create_context),
    KW_BIND("sceNpTrophyCreateHandle", trophy_create_handle),
    KW_BIND("sceNpTrophyRegisterContext", trophy_register_context),
    KW_BIND("sceNpTrophyUnlockTrophy", trophy_unlock),
    KW_BIND("sceNpTrophyGetGameInfo", trophy_game_info),
    KW_BIND("sceNpTrophyGetTrophyInfo", trophy_trophy_info),
    KW_BIND("sceNpTrophyGetTrophyUnlockState", trophy_unlock_state),
    KW_BIND("sceNpTrophyAbortHandle", trophy_release),
    KW_BIND("sceNpTrophyDestroyHandle", trophy_release),
    KW_BIND("sceNpTrophyDestroyContext", trophy_release),
};

} // namespace

KW_BINDINGS(trophy, kTrophyBindings)
