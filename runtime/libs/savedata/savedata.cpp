// The save-data library: so far only the name of the game's save-data
// directory, which start-up sets from param.sfo before any game thread runs.
#include "savedata.h"

#include <cstdio>

namespace {

char directory_name[16] = "UNKNOWN";

} // namespace

extern "C" void runtime_savedata_configure(const char* name) {
    if (!name || name[0] == '\0') {
        return;
    }
    std::snprintf(directory_name, sizeof directory_name, "%s", name);
}

const char* savedata_directory_name() { return directory_name; }
