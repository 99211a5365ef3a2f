// Symbol identifiers of the console's import names ("NID#library").
#pragma once

#include <string>
#include <string_view>

// The 11-character identifier the console derives from an SDK symbol name
// (the mangled name for C++): the first 8 bytes of a salted SHA-1, read as a
// little-endian u64, written big-endian and base64-encoded with '-' for '/'.
std::string nid_for_symbol(std::string_view symbol);
