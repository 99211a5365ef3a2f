/*
 * Hashes a symbol name followed by a fixed salt and turns part of the digest into a short text
 * identifier.
 */
#include "nid.h"

#include <nettle/base64.h>
#include <nettle/sha1.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace {

constexpr std::array<std::uint8_t, 16> kSalt = {0x51, 0x8D, 0x64, 0xA6, 0x35, 0xDE, 0xD8, 0xC1,
                                                0xE6, 0xB0, 0x39, 0xB1, 0xC3, 0xE5, 0x52, 0x30};
constexpr std::size_t kNidLength = 11;

} // namespace

std::string nid_for_symbol(std::string_view symbol) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, symbol.size(), reinterpret_cast<const std::uint8_t*>(symbol.data()));
    sha1_update(&ctx, kSalt.size(), kSalt.data());
    std::array<std::uint8_t, SHA1_DIGEST_SIZE> digest{};
    sha1_digest(&ctx, digest.size(), digest.data());

    std::array<std::uint8_t, 8> head{};
    // Reversing puts digest byte 7 first and byte 0 last.
    std::reverse_copy(digest.begin(), digest.begin() + head.size(), head.begin());
    std::array<char, BASE64_ENCODE_RAW_LENGTH(8)> text{};
    base64_encode_raw(text.data(), head.size(), head.data());
    // Eight bytes are 64 bits, which fill 10 characters of 6 bits and 4 bits of an 11th; the 12th
    // is '=' padding, dropped here.
    std::string nid(text.data(), kNidLength);
    std::replace(nid.begin(), nid.end(), '/', '-');
    return nid;
}
