// Load errors: "ERROR: <message>" on standard error, then a stop with the
// load-error status (the streams flushed, no exit handlers run).
#pragma once

[[noreturn]] void fail(const char* message);
