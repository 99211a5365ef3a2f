// The toggle mask lives below every service that reads it; the toggle
// watcher in start-up is its only writer.
#include "runtime_interface.h"

extern "C" {
uint64_t runtime_disabled_optimizations = 0;
}
