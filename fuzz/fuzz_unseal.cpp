// UnsealMessage on arbitrary received texts (its four errors are expected outcomes), and the
// input sealed as a plain text and opened again.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "transport/AES.h"
#include "transport/Errors.h"
#include "transport/NetProtocol.h"

using namespace zelnet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  try {
    const std::string plain = UnsealMessage(text);
    FUZZ_CHECK(fuzz::Trimmed(plain) == plain);
    FUZZ_CHECK(plain.size() <= size);
  } catch (const EReadError&) {
  } catch (const EAESError&) {
  } catch (const EConvertError&) {
  } catch (const EListError&) {
  }

  const std::string keyText = std::to_string(size % 99);
  const std::string sealed = SealMessageWith(text, keyText);
  FUZZ_CHECK(sealed.find_first_not_of("#;$0123456789ABCDEF") == std::string::npos);
  FUZZ_CHECK(MessageField(sealed, 0) == keyText);
  const std::string stream = HexToStr(MessageField(sealed, 1));
  FUZZ_CHECK(stream.size() == 4 + (size + 15) / 16 * 16);
  if (size == 0) {
    // The header alone: no block to open.
    bool opened = true;
    try {
      UnsealMessage(sealed);
    } catch (const EAESError&) {
      opened = false;
    }
    FUZZ_CHECK(!opened);
  } else {
    FUZZ_CHECK(DecryptString(MessageField(sealed, 1), keyText).substr(0, size) == text);
    FUZZ_CHECK(UnsealMessage(sealed) == fuzz::Trimmed(text));
  }
  return 0;
}
