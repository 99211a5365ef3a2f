// The NpScore names, bound only in server mode; otherwise the services
// table's signed-out answers take them.
#include "binding_table.h"
#include "score.h"
#include "vantnet.h"

namespace {

const runtime_binding rows[] = {
    KW_BIND("sceNpScoreCreateNpTitleCtx", score_create_title_ctx),
    KW_BIND("sceNpScoreDeleteNpTitleCtx", score_delete_title_ctx),
    KW_BIND("sceNpScoreCreateRequest", score_create_request),
    KW_BIND("sceNpScoreDeleteRequest", score_delete_request),
    KW_BIND("sceNpScoreAbortRequest", score_abort_request),
    KW_BIND("sceNpScoreSetPlayerCharacterId", score_ok),
    KW_BIND("sceNpScoreRecordScore", score_record),
    KW_BIND("sceNpScoreGetRankingByRange", score_ranking_by_range),
    KW_BIND("sceNpScoreGetFriendsRanking", score_friends_ranking),
    KW_BIND("sceNpScoreGetRankingByNpId", score_ranking_by_id),
};

} // namespace

KW_BINDINGS_WHEN(score, rows, vantnet_enabled)
