// What the fuzz targets share: a check that stops the run with a message (libFuzzer then keeps
// the input as a crash), and the trimming that UnsealMessage applies.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (false)

namespace zelnet::fuzz {

inline bool IsTrimmedByte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

inline std::string Trimmed(std::string_view s) {
  std::size_t begin = 0, end = s.size();
  while (begin < end && IsTrimmedByte(s[begin])) ++begin;
  while (end > begin && IsTrimmedByte(s[end - 1])) --end;
  return std::string(s.substr(begin, end - begin));
}

}  // namespace zelnet::fuzz
