// The save-data library's binding table and its exit report.
#include <cstdio>

#include "binding_table.h"
#include "savedata_entries.h"
#include "savedata_state.h"

namespace {

// Ties the names the game calls to the library's functions and prints the library's counters.
// Several names share one function: the three initialise calls, the two backup calls, and both
// unmount calls, so unmounting with backup does just what a plain unmount does.
const runtime_binding kSaveDataBindings[] = {
    KW_BIND("sceSaveDataInitialize", savedata_initialize),
    KW_BIND("sceSaveDataInitialize2", savedata_initialize),
    KW_BIND("sceSaveDataInitialize3", savedata_initialize),
    KW_BIND("sceSaveDataTerminate", savedata_terminate),
    KW_BIND("sceSaveDataMount", savedata_mount),
    KW_BIND("sceSaveDataMount2", savedata_mount2),
    KW_BIND("sceSaveDataUmount", savedata_umount),
    KW_BIND("sceSaveDataUmountWithBackup", savedata_umount),
    KW_BIND("sceSaveDataCheckBackupData", savedata_backup),
    KW_BIND("sceSaveDataRestoreBackupData", savedata_backup),
    KW_BIND("sceSaveDataSetParam", savedata_set_param),
    KW_BIND("sceSaveDataSaveIcon", savedata_save_icon),
    KW_BIND("sceSaveDataDelete", savedata_delete),
    KW_BIND("sceSaveDataDirNameSearch", savedata_search),
    KW_BIND("sceSaveDataSetupSaveDataMemory", savedata_memory_setup),
    KW_BIND("sceSaveDataGetSaveDataMemory", savedata_memory_get),
    KW_BIND("sceSaveDataSetSaveDataMemory", savedata_memory_set),
};

} // namespace

KW_BINDINGS(savedata, kSaveDataBindings)

extern "C" void runtime_savedata_report() {
    savedata_state& s = savedata();
    // Mounts and memory writes are counted under this lock, so the two numbers belong to the same
    // moment. The first counts successful mounts so far; unmounting does not lower it.
    const std::lock_guard hold(s.lock);
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n", s.mounts_done, s.memory_writes);
}
