// HexToStr: pair by pair, what the integer rule reads with "0x" before the pair; failing at the
// first pair it rejects. StrToHex and HexToStr undo each other.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "transport/AES.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"

using namespace zelnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The bytes the rule gives, or the message of the first pair it rejects.
  std::string expected, failure;
  for (std::size_t at = 0; at < size && failure.empty(); at += 2) {
    const std::string pair = "0x" + std::string(text.substr(at, 2));
    int32_t value = 0;
    if (TryStrToInt(pair, value)) {
      FUZZ_CHECK(value >= 0 && value <= 0xFF);
      expected.push_back(static_cast<char>(value));
    } else {
      failure = "'" + pair + "' is not a valid integer value";
    }
  }

  try {
    const std::string bytes = HexToStr(text);
    FUZZ_CHECK(failure.empty() && bytes == expected);
    if (size % 2 == 0) {
      std::string upper(text);
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      FUZZ_CHECK(StrToHex(bytes) == upper);
    }
  } catch (const EConvertError& e) {
    FUZZ_CHECK(!failure.empty());
    FUZZ_CHECK(std::strcmp(e.what(), failure.c_str()) == 0);
  }

  const std::string hex = StrToHex(text);
  FUZZ_CHECK(hex.size() == 2 * size);
  FUZZ_CHECK(hex.find_first_not_of("0123456789ABCDEF") == std::string::npos);
  FUZZ_CHECK(HexToStr(hex) == text);
  return 0;
}
