// The receive path: arbitrary bytes arrive in pieces of varying size, are assembled into a reply
// frame (by Feed, and straight into the frame by Space/Commit as the client receives), cut by
// ReceivedText and, when they begin with "#", opened. The same bytes are also read as a stream of
// whole frames, as a server reads them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "transport/Errors.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"

using namespace zelnet;

namespace {

// Piece sizes from 1 to 600, from a generator seeded by the first input byte.
class Pieces {
 public:
  explicit Pieces(uint8_t seed) : state_(seed * 2654435761u + 1u) {}
  std::size_t Next() {
    state_ = state_ * 1103515245u + 12345u;
    const uint32_t r = state_ >> 16;
    return (r & 1u) ? 1 + r % 16 : 1 + r % 600;  // many small pieces, some large ones
  }

 private:
  uint32_t state_;
};

void OpenReply(std::string_view text) {
  if (text.empty() || text.front() != '#') return;
  try {
    const std::string plain = UnsealMessage(text);
    int32_t status = 0;
    TryStrToInt(MessageField(plain, 0), status);
  } catch (const EReadError&) {
  } catch (const EAESError&) {
  } catch (const EConvertError&) {
  } catch (const EListError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t seed = data[0];
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const std::size_t n = size - 1;

  FrameAssembler fed(FrameAssembler::Rule::ReplyText);
  FrameAssembler received(FrameAssembler::Rule::ReplyText);
  Pieces pieces(seed);
  std::size_t at = 0;
  while (at < n && !received.Complete()) {
    const std::size_t piece = std::min({pieces.Next(), n - at, received.Room()});
    std::memcpy(received.Space(), bytes + at, piece);
    received.Commit(piece);
    if (!fed.Complete()) {
      const std::size_t taken = fed.Feed(bytes + at, piece);
      FUZZ_CHECK(taken <= piece);
      FUZZ_CHECK(taken == piece || fed.Complete());
    }
    at += piece;
  }
  FUZZ_CHECK(fed.Complete() == received.Complete());
  FUZZ_CHECK(fed.Size() <= received.Size() && received.Size() <= FrameSize);
  if (fed.Complete()) {
    FUZZ_CHECK(fed.Size() == FrameSize || fed.Bytes()[fed.Size() - 1] == '\0');
  } else {
    FUZZ_CHECK(fed.Size() == at && received.Size() == at);
  }
  const std::string fedText(ReceivedText(fed.Bytes()));
  const std::string_view receivedText = ReceivedText(received.Bytes());
  FUZZ_CHECK(fedText == receivedText);
  OpenReply(receivedText);

  // Back-to-back frames: each complete one is exactly the next 560 bytes of the stream.
  FrameAssembler whole(FrameAssembler::Rule::WholeFrame);
  std::size_t frames = 0;
  at = 0;
  while (at < n) {
    const std::size_t piece = std::min(pieces.Next(), n - at);
    std::size_t used = 0;
    while (used < piece) {
      used += whole.Feed(bytes + at + used, piece - used);
      if (!whole.Complete()) break;
      FUZZ_CHECK(std::memcmp(whole.Bytes().data(), bytes + frames * FrameSize, FrameSize) == 0);
      ++frames;
      whole.Reset();
    }
    FUZZ_CHECK(used == piece);
    at += piece;
  }
  FUZZ_CHECK(frames == n / FrameSize && whole.Size() == n % FrameSize);
  return 0;
}
