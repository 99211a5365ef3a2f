#include "import_trace.h"

// Tracing thunks (KW_IMPORT_TRACE) come with the diagnosis tools; until then
// every function is bound as it is.
extern "C" const void* runtime_trace_wrap(const char*, const void* function) { return function; }
