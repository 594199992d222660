// The fixed 560-byte frame that carries every text, in both directions.
// Building and assembling are pure: fed bytes, no sockets.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace zelnet {

constexpr std::size_t FrameSize = 560;
// A sealed text, its zero byte and the final "$" fill one frame at the most.
constexpr std::size_t MaxSealedText = FrameSize - 2;
// The longest plain text whose sealed form fits, whatever key number is drawn (17 blocks).
constexpr std::size_t MaxPlainText = 272;
constexpr char FrameFill = 0x41;
constexpr char FrameEnd = 0x24;

using Frame = std::array<char, FrameSize>;

// Sealed text, one zero byte, fill 0x41, and 0x24 at offset 559.
// Throws EFrameError for a sealed text longer than MaxSealedText; the frame is then untouched.
void BuildFrame(std::string_view sealed, Frame& frame);

// The text a received frame carries: its bytes before the first zero byte, or all 560 when there
// is none. Byte 559 is taken as "$" whatever arrived there (the frame is changed accordingly).
std::string_view ReceivedText(Frame& frame);

// Collects one frame from a byte stream that may deliver it in pieces.
class FrameAssembler {
 public:
  enum class Rule {
    // A reply is complete at 560 bytes, or as soon as its text has ended with a zero byte.
    ReplyText,
    // ReplyText after a late tail: fill bytes and a "$" ahead of the frame can only be the rest
    // of an earlier frame, and Feed skips them.
    Reply,
    // A frame is complete at 560 bytes (servers reassemble whole frames).
    WholeFrame,
  };

  explicit FrameAssembler(Rule rule) : rule_(rule) { Reset(); }

  // Starts a new frame: every byte 0x41, so bytes that never arrive read as fill.
  void Reset();

  // Takes bytes until the frame is complete; returns how many were taken.
  std::size_t Feed(const char* data, std::size_t size);

  // For receiving straight into the frame: the free space, then Commit what arrived there.
  // Skips no late tail: for frames read whole (Rule::WholeFrame).
  char* Space() { return frame_.data() + size_; }
  std::size_t Room() const { return complete_ ? 0 : FrameSize - size_; }
  void Commit(std::size_t size);

  bool Complete() const { return complete_; }
  // The frame has begun, and not with "#": it cannot be a reply, nothing more is worth waiting for.
  bool OutOfStep() const { return size_ > 0 && frame_[0] != '#'; }
  std::size_t Size() const { return size_; }
  // Bytes taken as the late tail of an earlier frame.
  std::size_t Skipped() const { return skipped_; }
  Frame& Bytes() { return frame_; }

 private:
  std::size_t FeedFrame(const char* data, std::size_t size);

  Rule rule_;
  Frame frame_;
  std::size_t size_ = 0;
  bool complete_ = false;
  // Before the frame begins: fill bytes seen so far, and whether a late tail was skipped.
  std::size_t fillSeen_ = 0;
  std::size_t skipped_ = 0;
  bool started_ = false;
};

}  // namespace zelnet
