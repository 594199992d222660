// MessageField over arbitrary texts: a non-envelope never fails; an envelope has some number of
// fields c, every index below c reads, every other index fails with the list index error.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"

using namespace zelnet;

namespace {

// True when the field exists; checks the error and its message otherwise.
bool TryField(std::string_view text, int32_t index, std::string& field) {
  try {
    field = MessageField(text, index);
    return true;
  } catch (const EListError& e) {
    FUZZ_CHECK(e.what() == "List index out of bounds (" + std::to_string(index) + ")");
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string field;

  if (!IsEnvelope(text)) {
    for (int32_t index : {0, 1, 2, -1, INT32_MIN, INT32_MAX}) {
      FUZZ_CHECK(TryField(text, index, field));
      FUZZ_CHECK(field.empty());
    }
    std::string f0 = "x", f1 = "x";
    FirstTwoFields(text, f0, f1);
    FUZZ_CHECK(f0.empty() && f1.empty());
    return 0;
  }

  // Whether a field exists falls from true to false once, at the number of fields; that number
  // is at most one more than the inside has bytes.
  int32_t low = 0,
          high = static_cast<int32_t>(size);  // field low exists or low == 0; high does not
  while (low + 1 < high) {
    const int32_t mid = low + (high - low) / 2;
    (TryField(text, mid, field) ? low : high) = mid;
  }
  const int32_t count = TryField(text, low, field) ? low + 1 : low;
  std::string first, second;
  for (int32_t index = 0; index < count && index < 8; ++index) {
    FUZZ_CHECK(TryField(text, index, field));
    FUZZ_CHECK(field.size() <= size);
    if (index == 0) first = field;
    if (index == 1) second = field;
  }
  if (count > 0) FUZZ_CHECK(TryField(text, count - 1, field));
  for (int32_t index : {count, count + 1, count + 1000, -1, INT32_MIN, INT32_MAX}) {
    FUZZ_CHECK(!TryField(text, index, field));
  }

  std::string f0, f1;
  try {
    FirstTwoFields(text, f0, f1);
    FUZZ_CHECK(count >= 2 && f0 == first && f1 == second);
  } catch (const EListError& e) {
    FUZZ_CHECK(count < 2);
    FUZZ_CHECK(e.what() == "List index out of bounds (" + std::to_string(count) + ")");
  }
  return 0;
}
