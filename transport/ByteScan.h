// The two inner loops of reading a reply, sixteen bytes at a time where the CPU has SSE2, one at a
// time elsewhere (same results either way): finding where an unquoted field ends, and turning
// hexadecimal digit pairs into bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Where the compiler can build a function for AVX2 apart from the rest, the wide loops below run
// 32 bytes a step on a CPU that has it (asked once, at run time).
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && defined(__SSE2__)
#define ZELNET_SCAN_AVX2 1
#include <immintrin.h>
#endif

namespace zelnet::scan {

#if defined(ZELNET_SCAN_AVX2)
inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// Thirty-two digits at `at` into sixteen 16-bit lanes, one byte each; `good` keeps only the
// lanes that were digits.
__attribute__((target("avx2"))) inline __m256i PairsAvx2(const char* at, __m256i& good) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i d = _mm256_sub_epi8(v, _mm256_set1_epi8('0'));
  const __m256i isDigit = _mm256_cmpeq_epi8(_mm256_min_epu8(d, _mm256_set1_epi8(9)), d);
  const __m256i l =
      _mm256_sub_epi8(_mm256_or_si256(v, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  const __m256i isLetter = _mm256_cmpeq_epi8(_mm256_min_epu8(l, _mm256_set1_epi8(5)), l);
  good = _mm256_and_si256(good, _mm256_or_si256(isDigit, isLetter));
  const __m256i value =
      _mm256_or_si256(_mm256_and_si256(isDigit, d),
                      _mm256_and_si256(isLetter, _mm256_add_epi8(l, _mm256_set1_epi8(10))));
  // The high digit of each pair times 16 plus the low one.
  return _mm256_maddubs_epi16(value, _mm256_set1_epi16(0x0110));
}

// Bytes from the first whole 32-pair steps of `count` pairs; returns how many pairs it took, and
// clears `valid` when any digit there was not one.
__attribute__((target("avx2"))) inline std::size_t DecodePairsAvx2(const char* hex,
                                                                    std::size_t count,
                                                                    uint8_t* out, bool& valid) {
  __m256i good = _mm256_set1_epi8(-1);
  std::size_t i = 0;
  for (; i + 32 <= count; i += 32) {
    const __m256i first = PairsAvx2(hex + 2 * i, good);
    const __m256i second = PairsAvx2(hex + 2 * i + 32, good);
    // packus works within each 128-bit half; the permutation puts the halves back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  if (_mm256_movemask_epi8(good) != -1) valid = false;
  return i;
}

// The first position from `p` on, in whole 32-byte steps below n, whose byte ends an unquoted
// field (`found`); the position where the steps stopped when none did.
__attribute__((target("avx2"))) inline std::size_t FieldEndAvx2(const char* s, std::size_t p,
                                                                 std::size_t n, bool& found) {
  const __m256i blank = _mm256_set1_epi8(0x20);
  const __m256i semicolon = _mm256_set1_epi8(';');
  for (; p + 32 <= n; p += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + p));
    const __m256i low = _mm256_cmpeq_epi8(_mm256_min_epu8(v, blank), v);  // v <= 0x20
    const auto hits = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_or_si256(low, _mm256_cmpeq_epi8(v, semicolon))));
    if (hits != 0) {
      found = true;
      return p + static_cast<std::size_t>(__builtin_ctz(hits));
    }
  }
  return p;
}
#endif

// Bytes that end an unquoted field: 0x01..0x20 and ";", and the zero byte, which ends the text.
constexpr bool EndsField(unsigned char c) { return c <= 0x20 || c == ';'; }

// Value of a hexadecimal digit of either case, or -1.
constexpr int8_t DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int8_t>(c - 'a' + 10);
  return -1;
}

struct Tables {
  bool ends[256];
  int8_t digit[256];
  constexpr Tables() : ends(), digit() {
    for (int c = 0; c < 256; ++c) {
      ends[c] = EndsField(static_cast<unsigned char>(c));
      digit[c] = DigitValue(static_cast<unsigned char>(c));
    }
  }
};
inline constexpr Tables Table;

// The first position from `p` on (at most n) whose byte ends an unquoted field (a zero byte
// included).
inline std::size_t FieldEnd(const char* s, std::size_t p, std::size_t n) {
#if defined(ZELNET_SCAN_AVX2)
  if (p + 32 <= n && HasAvx2()) {
    bool found = false;
    p = FieldEndAvx2(s, p, n, found);
    if (found) return p;
  }
#endif
#if defined(__SSE2__)
  const __m128i blank = _mm_set1_epi8(0x20);
  const __m128i semicolon = _mm_set1_epi8(';');
  for (; p + 16 <= n; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + p));
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, blank), v);  // v <= 0x20
    const int hits = _mm_movemask_epi8(_mm_or_si128(low, _mm_cmpeq_epi8(v, semicolon)));
    if (hits != 0) return p + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  while (p < n && !Table.ends[static_cast<unsigned char>(s[p])]) ++p;
  return p;
}

// Bytes from `count` digit pairs at `hex` into `out`; false when any of them is not a digit.
inline bool DecodePairs(const char* hex, std::size_t count, uint8_t* out) {
  std::size_t i = 0;
  int bad = 0;
#if defined(ZELNET_SCAN_AVX2)
  if (count >= 32 && HasAvx2()) {
    bool valid = true;
    i = DecodePairsAvx2(hex, count, out, valid);
    if (!valid) bad = -1;
  }
#endif
#if defined(__SSE2__)
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i five = _mm_set1_epi8(5);
  const __m128i fold = _mm_set1_epi8(0x20);
  const __m128i a = _mm_set1_epi8('a');
  const __m128i ten = _mm_set1_epi8(10);
  const __m128i lowByte = _mm_set1_epi16(0x00FF);
  __m128i valid = _mm_set1_epi8(-1);
  // Sixteen digits into eight bytes, each 16-bit lane of the result holding one byte; `valid`
  // keeps only the lanes that were digits.
  auto pairs = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i d = _mm_sub_epi8(v, zero);
    const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
    const __m128i l = _mm_sub_epi8(_mm_or_si128(v, fold), a);
    const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(l, five), l);
    valid = _mm_and_si128(valid, _mm_or_si128(isDigit, isLetter));
    const __m128i value =
        _mm_or_si128(_mm_and_si128(isDigit, d), _mm_and_si128(isLetter, _mm_add_epi8(l, ten)));
    // Each 16-bit lane holds the high digit in its low byte and the low digit above it.
    return _mm_or_si128(_mm_slli_epi16(_mm_and_si128(value, lowByte), 4),
                        _mm_srli_epi16(value, 8));
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i first = pairs(hex + 2 * i);
    const __m128i second = pairs(hex + 2 * i + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(first, second));
  }
  for (; i + 8 <= count; i += 8) {
    const __m128i bytes = pairs(hex + 2 * i);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(bytes, bytes));
  }
  if (_mm_movemask_epi8(valid) != 0xFFFF) bad = -1;
#endif
  for (; i < count; ++i) {
    const int high = Table.digit[static_cast<unsigned char>(hex[2 * i])];
    const int low = Table.digit[static_cast<unsigned char>(hex[2 * i + 1])];
    bad |= high | low;
    out[i] = static_cast<uint8_t>((high << 4) | low);
  }
  return bad >= 0;
}

// Two uppercase hexadecimal digits per byte, high digit first, into `out` (2 * count chars).
inline void EncodeHex(const uint8_t* in, std::size_t count, char* out) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i lowNibble = _mm_set1_epi8(0x0F);
  const __m128i zero = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i letterGap = _mm_set1_epi8('A' - '0' - 10);
  auto digits = [&](__m128i n) {
    const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, nine), letterGap);
    return _mm_add_epi8(_mm_add_epi8(n, zero), letters);
  };
  for (; i + 16 <= count; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = digits(_mm_and_si128(_mm_srli_epi16(v, 4), lowNibble));
    const __m128i low = digits(_mm_and_si128(v, lowNibble));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), _mm_unpacklo_epi8(high, low));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16), _mm_unpackhi_epi8(high, low));
  }
#endif
  for (; i < count; ++i) {
    out[2 * i] = Digits[in[i] >> 4];
    out[2 * i + 1] = Digits[in[i] & 0x0F];
  }
}

}  // namespace zelnet::scan
