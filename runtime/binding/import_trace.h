// Import call tracing: every function the binding chain binds passes through
// here and may come back as a tracing thunk.
#pragma once

extern "C" {
// The function to bind for a host function with this SDK name (null when the
// name is not in the import-name table).
const void* runtime_trace_wrap(const char* sdk_name, const void* function);
}
