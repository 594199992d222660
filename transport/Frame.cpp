#include "transport/Frame.h"

#include <algorithm>
#include <cstring>

#include "transport/Errors.h"

namespace zelnet {

void BuildFrame(std::string_view sealed, Frame& frame) {
  if (sealed.size() > MaxSealedText) throw EFrameError(sealed.size());
  std::memcpy(frame.data(), sealed.data(), sealed.size());
  frame[sealed.size()] = '\0';
  std::memset(frame.data() + sealed.size() + 1, FrameFill, FrameSize - 2 - sealed.size());
  frame[FrameSize - 1] = FrameEnd;
}

std::string_view ReceivedText(Frame& frame) {
  frame[FrameSize - 1] = FrameEnd;
  const void* zero = std::memchr(frame.data(), '\0', FrameSize);
  std::size_t length = zero ? static_cast<const char*>(zero) - frame.data() : FrameSize;
  return std::string_view(frame.data(), length);
}

void FrameAssembler::Reset() {
  frame_.fill(FrameFill);
  size_ = 0;
  complete_ = false;
  fillSeen_ = 0;
  skipped_ = 0;
  started_ = rule_ != Rule::Reply;
}

void FrameAssembler::Commit(std::size_t size) {
  if (complete_) return;
  size = std::min(size, Room());
  const char* fresh = frame_.data() + size_;
  size_ += size;
  complete_ = size_ == FrameSize ||
              (rule_ != Rule::WholeFrame && std::memchr(fresh, '\0', size) != nullptr);
}

std::size_t FrameAssembler::Feed(const char* data, std::size_t size) {
  std::size_t skipped = 0;
  // The tail of a frame whose text came on its own is its fill (at most 558 bytes) and "$".
  while (!started_ && skipped < size) {
    const char c = data[skipped];
    if (c == FrameFill && fillSeen_ < FrameSize - 2) {
      ++fillSeen_;
    } else if (c == FrameEnd && skipped_ == 0) {
      skipped_ = fillSeen_ + 1;
      fillSeen_ = 0;
      started_ = true;
    } else {
      // Fill that is not a tail: it begins this frame (the buffer holds fill already).
      started_ = true;
      size_ = fillSeen_;
      fillSeen_ = 0;
      break;
    }
    ++skipped;
  }
  if (!started_) return skipped;
  data += skipped;
  size -= skipped;
  return skipped + FeedFrame(data, size);
}

std::size_t FrameAssembler::FeedFrame(const char* data, std::size_t size) {
  std::size_t take = std::min(size, Room());
  if (rule_ != Rule::WholeFrame) {
    // Stop right after the zero byte: what follows belongs to the fill of this frame.
    if (const void* zero = std::memchr(data, '\0', take))
      take = static_cast<const char*>(zero) - data + 1;
  }
  if (take > 0) std::memcpy(frame_.data() + size_, data, take);
  Commit(take);
  return take;
}

}  // namespace zelnet
