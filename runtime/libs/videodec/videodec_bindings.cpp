// The video decoding library's table.
#include "binding_table.h"
#include "videodec.h"

namespace {

// Pairs the names a game imports with the functions that answer them; a further library call needs
// its own row here to reach KW_BINDINGS.
const runtime_binding kVideodecBindings[] = {
    KW_BIND("sceVideodecQueryResourceInfo", videodec_query),
    KW_BIND("sceVideodecCreateDecoder", videodec_create),
    KW_BIND("sceVideodecDecode", videodec_decode),
    KW_BIND("sceVideodecFlush", videodec_flush),
    KW_BIND("sceVideodecReset", videodec_reset),
    KW_BIND("sceVideodecDeleteDecoder", videodec_delete),
};

} // namespace

KW_BINDINGS(videodec, kVideodecBindings)
