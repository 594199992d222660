// The integer rule: TryStrToInt and StrToInt agree, the error names the whole text, and both agree
// with a second reading of the rule written here independently.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"

using namespace zelnet;

namespace {

bool AllOf(std::string_view s, const char* set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

std::optional<int32_t> Reference(std::string_view t) {
  t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
  bool negative = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  bool hex = false;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (t.substr(0, prefix.size()) == prefix && t.size() > prefix.size() &&
        AllOf(t.substr(prefix.size()), "0123456789abcdefABCDEF")) {
      t.remove_prefix(prefix.size());
      hex = true;
      break;
    }
  }
  if (!hex && !AllOf(t, "0123456789")) return std::nullopt;
  t.remove_prefix(std::min(t.find_first_not_of('0'), t.size() - 1));  // keep one digit
  if (t.size() > (hex ? 8u : 10u)) return std::nullopt;
  uint64_t magnitude = 0;
  std::from_chars(t.data(), t.data() + t.size(), magnitude, hex ? 16 : 10);
  if (hex) {
    const uint32_t bits =
        negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
    int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  const int64_t value =
      negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  int32_t tried = 0;
  const bool ok = TryStrToInt(text, tried);
  const std::optional<int32_t> expected = Reference(text);
  FUZZ_CHECK(ok == expected.has_value());
  try {
    const int32_t value = StrToInt(text);
    FUZZ_CHECK(ok && value == tried && value == *expected);
    int32_t again = 0;
    FUZZ_CHECK(TryStrToInt(std::to_string(value), again) && again == value);
  } catch (const EConvertError& e) {
    FUZZ_CHECK(!ok);
    const std::string message = "'" + std::string(text) + "' is not a valid integer value";
    FUZZ_CHECK(std::strcmp(e.what(), message.c_str()) == 0);
  }
  return 0;
}
