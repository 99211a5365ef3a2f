// The game's NpScore calls: title contexts and requests, and the record and
// ranking calls, each one matching-server command that blocks the calling
// thread until its answer. Results are the console's codes; a ranking call
// answers the number of rank records it filled.
#pragma once

#include <cstddef>

#include "types.h"

s32 score_create_title_ctx();
s32 score_delete_title_ctx(s32 context);
s32 score_create_request(s32 context);
s32 score_delete_request(s32 request);
s32 score_abort_request(s32 request);
s32 score_ok();

s32 score_record(s32 request, u32 board, s64 score, const u8* comment, const u8* game_info, u32* temporary_rank);
s32 score_ranking_by_range(s32 request, u32 board, u32 first_rank, u8* ranks, std::size_t ranks_size, u8* comments,
                           std::size_t comments_size, u8* game_info, std::size_t game_info_size, std::size_t n,
                           u64* last_sort_date, u32* total);
s32 score_friends_ranking(s32 request, u32 board, s32 include_self, u8* ranks, std::size_t ranks_size, u8* comments,
                          std::size_t comments_size, u8* game_info, std::size_t game_info_size, std::size_t n,
                          u64* last_sort_date, u32* total);
s32 score_ranking_by_id(s32 request, u32 board, const u8* ids, std::size_t ids_size, u8* ranks,
                        std::size_t ranks_size, u8* comments, std::size_t comments_size, u8* game_info,
                        std::size_t game_info_size, std::size_t n, u64* last_sort_date, u32* total);
