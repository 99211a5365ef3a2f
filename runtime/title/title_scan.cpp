/*
 * Collects three features' signature pointers into one list for a single search; the hits compare
 * addresses, so each feature must look up the same record object.
 */
#include "title_scan.h"

#include <vector>

#include "cheats.h"
#include "game_state.h"
#include "label_wait_patch.h"

kw_signature_hits runtime_title_scan(const u8* image, u64 length, const kw_code_range* code, std::size_t code_count) {
    std::vector<const kw_signature*> signatures;
    runtime_cheats_signatures(&signatures);
    signatures.push_back(&runtime_state_signature());
    runtime_label_wait_signatures(&signatures);
    return kw_signature_hits(image, length, code, code_count, signatures);
}
