#include "online_state.h"

// Online play is not built yet, so the player is never in a room. The online
// library replaces this file's answer with its own room state.
int runtime_online_in_room() { return 0; }
