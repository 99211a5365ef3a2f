// Load errors: "ERROR: <message>" on standard error, exit status 1.
#pragma once

[[noreturn]] void fail(const char* message);
