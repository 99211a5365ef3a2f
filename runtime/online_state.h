// Online play's room state, as the features that pause during online play see it.
#pragma once

extern "C" {
// Non-zero while the player is in an online room.
int runtime_online_in_room();
}
