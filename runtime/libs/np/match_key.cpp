// The match group: copies of the game that cannot play together (another
// protocol, release or version, or exact math off) get another key, and
// rooms carry it as a searchable attribute that every search requires.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "np.h"
#include "online_debug.h"
#include "online_state.h"

namespace {

constexpr int kProtocol = 3;
constexpr char kUpdateVersion[] = "01.01";

// 32-bit FNV-1a; its offset basis and prime in the decimal form they are
// published in.
u32 fnv1a(const char* text) {
    u32 hash = 2166136261u;
    for (const char* c = text; *c; ++c) {
        hash ^= static_cast<u8>(*c);
        hash *= 16777619u;
    }
    return hash;
}

u32 compute() {
    const char* title = runtime_np_title_id();
    const char* version = runtime_np_app_version();
    const char* group = std::getenv("KW_VANTNET_GROUP");
    group = group ? group : "";
    const bool exact = runtime_np_exact_math() != 0;
    char text[192];
    std::snprintf(text, sizeof text, "kilnward-online/%d%s/%s%s%s/%s", kProtocol, exact ? "" : "-inexact", title,
                  title[0] ? "-" : "", version, group);
    online_print("Online: match group '%s' (protocol %d, game version %s, release %s)\n", group[0] ? group : "public",
                 kProtocol, version[0] ? version : "unknown", title[0] ? title : kUsRelease);
    if (title[0]) {
        online_print("Online: this is the %s release, not the US one (%s): matched only with copies of the same "
                     "release and version\n",
                     title, kUsRelease);
    } else if (std::strcmp(version, kUpdateVersion) != 0) {
        online_print("Online: this game is not version %s (the update): matched only with copies of the same "
                     "version, as copies of different versions cannot play together\n",
                     kUpdateVersion);
    }
    if (!exact) {
        online_print("Online: exact math is off (see the ISA lines at the start): matched only with copies where "
                     "it is off too\n");
    }
    return (fnv1a(text) & 0x7FFFFFFEu) | 1u;
}

} // namespace

u32 match_key() {
    static std::once_flag once;
    static u32 key = 0;
    std::call_once(once, [] { key = compute(); });
    return key;
}
