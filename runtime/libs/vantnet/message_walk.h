// A walk over a message's top-level fields in wire order, for the online
// areas that read the server's lists one element at a time, so that a
// reply's length decides nothing but how much is read.
#pragma once

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstddef>

#include "types.h"

// Walks the message's fields: on_bytes(field, data, size) for each
// length-delimited field, on_number(field, value) for each varint; a false
// from a callback stops the walk. False when the bytes are not a message.

template <typename Bytes, typename Number>
bool walk_message(const u8* data, std::size_t size, Bytes&& on_bytes, Number&& on_number) {
    using google::protobuf::internal::WireFormatLite;
    google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
    for (;;) {
        const u32 tag = in.ReadTag();
        if (tag == 0) {
            return in.CurrentPosition() == static_cast<int>(size);
        }
        const u32 field = WireFormatLite::GetTagFieldNumber(tag);
        switch (WireFormatLite::GetTagWireType(tag)) {
        case WireFormatLite::WIRETYPE_VARINT: {
            u64 value = 0;
            if (!in.ReadVarint64(&value)) {
                return false;
            }
            if (!on_number(field, value)) {
                return true;
            }
            break;
        }
        case WireFormatLite::WIRETYPE_LENGTH_DELIMITED: {
            u32 length = 0;
            if (!in.ReadVarint32(&length) || length > size - static_cast<std::size_t>(in.CurrentPosition())) {
                return false;
            }
            const u8* at = data + in.CurrentPosition();
            if (!in.Skip(static_cast<int>(length))) {
                return false;
            }
            if (!on_bytes(field, at, static_cast<std::size_t>(length))) {
                return true;
            }
            break;
        }
        default:
            if (!WireFormatLite::SkipField(&in, tag)) {
                return false;
            }
            break;
        }
    }
}
