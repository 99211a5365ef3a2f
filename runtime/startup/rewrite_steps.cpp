/*
 * Puts the loaded rewrite table in force and applies it to the boot image. isa_rewrite_adopt has
 * to run first, because it sets the active table that isa_rewrite_run fetches. The run then makes
 * up to two passes over the image with the same stub area, reports the counts and finally takes
 * write access away from the stubs.
 */
#include "rewrite_steps.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rewrite.h"
#include "load_error.h"
#include "loader.h"
#include "startup.h"
#include "stop.h"

bool isa_rewrite_adopt(const boot_file& boot, int missing_sets, const char* missing_names) {
    isa_table* table = loaded_rewrite_table().get();
    // A zero from isa_table_matches means the table fits the image.
    const bool matches = table && isa_table_matches(*table, boot.image, boot.image_size) == 0;
    // Storing null for a table that does not match makes isa_rewrite_run return early, before it
    // touches the image.
    isa_rewrite_set_active(matches ? table : nullptr);
    if (matches) {
        return true;
    }
    if (missing_sets != 0) {
        std::printf("STOP: this CPU lacks %s and no rewrite table matches the image\n", missing_names);
        return false;
    }
    if (table) {
        std::printf("ISA: the rewrite table does not match the image; nothing rewritten\n");
    }
    return true;
}

int isa_rewrite_run(const boot_file& boot, int mode, const char* missing_names, u64 page_size) {
    isa_table* table = isa_rewrite_active();
    const bool reciprocals = (mode & kIsaSetReciprocals) != 0;
    if (!table) {
        if (online_configured()) {
            std::printf("ISA: exact reciprocals for online play unavailable (no rewrite table)\n");
        }
        return 0;
    }
    const image_block& block = loaded_block();
    isa_result first;
    // The reciprocal bit is masked out here and handled by the second pass, which keeps the two
    // sets of counts apart: mode 0x12 gives 0x02 now and 0x10 later. A forced mode of -1 has every
    // bit set, so it runs both passes.
    isa_rewrite_apply(&first, *table, boot.image, block.stub_area, mode & ~kIsaSetReciprocals);
    if (first.impossible != 0) {
        std::printf("STOP: this CPU lacks %s and %u sites use encodings the rewrite cannot emulate\n", missing_names,
                    first.impossible);
        runtime_stop(exit_status::unsupported);
    }
    isa_result second;
    if (reciprocals) {
        isa_rewrite_apply(&second, *table, boot.image, block.stub_area, kIsaSetReciprocals);
    }
    const char* forced = std::getenv("KW_ISA_REWRITE");
    if (forced && std::strcmp(forced, "1") == 0) {
        std::printf("ISA: forced rewrite of all %u sites (KW_ISA_REWRITE=1), %u skipped\n",
                    first.rewritten + second.rewritten, first.skipped + second.skipped);
    } else {
        if ((mode & ~kIsaSetReciprocals) != 0) {
            std::printf("ISA: CPU lacks %s: %u sites rewritten (%u jmp, %u relocated, %u int3), %u skipped\n",
                        missing_names, first.rewritten, first.jump, first.relocated, first.trap, first.skipped);
        }
        if (reciprocals) {
            std::printf("ISA: exact reciprocals for online play: %u sites rewritten (%u jmp, %u relocated), %u left as "
                        "they are\n",
                        second.rewritten, second.jump, second.relocated, second.skipped);
        }
    }
    // Sealing waits until both passes are done, as the stub area can't be written afterwards. The
    // length is rounded up to whole pages: 5000 stub bytes with 4096-byte pages protect 8192.
    if (block.stub_bytes != 0) {
        const u64 bytes = (block.stub_bytes + page_size - 1) / page_size * page_size;
        if (mprotect(block.stub_area, bytes, PROT_READ | PROT_EXEC) != 0) {
            fail("mprotect failed");
        }
    }
    // A single skipped reciprocal site is enough to return 0, because exact results are claimed
    // only when none was left as it was.
    return reciprocals && second.skipped != 0 ? 0 : 1;
}
