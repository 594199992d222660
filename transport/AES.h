// The text cipher beneath sealing: a byte-count header and AES-128-ECB blocks, as hexadecimal text.
// Pure functions; failures are raised as the errors of transport/Errors.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Cipher.h"

namespace zelnet {

// Two uppercase hexadecimal digits per byte, high digit first.
std::string StrToHex(std::string_view bytes);
void AppendHex(std::string& out, const void* bytes, std::size_t size);

// One byte from a pair of hexadecimal digits (or a single last digit), read as the integer rule
// reads "0x" and the pair. Throws EConvertError("'0x<pair>' ...") for anything else.
uint8_t HexPairToByte(std::string_view pair);

// The bytes that a hexadecimal text spells out, pair by pair; an odd last digit is a byte of its
// own.
std::string HexToStr(std::string_view hex);

// Exactly `count` bytes from the first `count` pairs of `hex` into `out`, by the rule of HexToStr;
// digits after them are ignored, and a missing pair fails like a malformed one (EConvertError).
// `out` may be partly written when it throws.
void HexPairsToBytes(std::string_view hex, std::size_t count, uint8_t* out);

// The 16-byte key: the first min(16, length) bytes of the key text, then zero bytes.
platform::AesKey MakeKey(std::string_view keyText);

// A cipher cache of this many slots keeps one keyed object for each key text sealing draws ("0"
// to "99") and one for any other key text: a connection that seals and unseals every message
// under a new key never sets a key up twice.
inline constexpr std::size_t KeyTextSlots = 101;
// The slot of a key text in a cache of KeyTextSlots (0 in a smaller one).
std::size_t CacheSlot(std::string_view keyText, const platform::CipherContext& cipher);

// StrToHex of: the plain text's byte count (4 bytes, little-endian), then its zero-filled blocks.
// `cipher` may carry the platform cipher's state between calls; the result never depends on it.
std::string EncryptString(std::string_view plain, std::string_view keyText,
                          platform::CipherContext* cipher = nullptr);
// The same, appended to `out`.
void AppendEncrypted(std::string& out, std::string_view plain, std::string_view keyText,
                     platform::CipherContext* cipher = nullptr);

// Every decrypted byte after the length header (whose value is ignored): a multiple of 16 bytes.
// Throws EReadError below 4 bytes, EAESError when no whole block or a partial block follows.
std::string DecryptString(std::string_view hex, std::string_view keyText,
                          platform::CipherContext* cipher = nullptr);

}  // namespace zelnet
