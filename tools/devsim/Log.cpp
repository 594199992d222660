#include "tools/devsim/Log.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "tools/common/Descriptor.h"
#include "tools/devsim/Host.h"

namespace zelnet::devsim {

std::string EscapeForLog(std::string_view text) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += Digits[byte >> 4];
      out += Digits[byte & 0xF];
    }
  }
  return out;
}

std::string IsoTime(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(at);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

struct Log::State {
  struct Entry {
    uint64_t droppedBefore;  // lines lost between the one before this and this one
    std::string text;
  };

  bool stamped = false;
  int fd;  // the log's own duplicate, or -1 when none could be made (every line is dropped)
  std::size_t maxQueued;
  std::mutex mutex;
  std::condition_variable wake, finished;
  std::deque<Entry> queue;
  uint64_t dropped = 0;
  uint64_t droppedSinceQueued = 0;  // lost since the last line that found room
  bool closing = false;
  bool done = false;
  std::thread writer;

  static std::string DropReport(uint64_t count) {
    return "zelnet-devsim: " + std::to_string(count) + " log line" + (count == 1 ? "" : "s") +
           " dropped: the log output did not take them\n";
  }

  // Writes under no lock; false when the output refused it.
  bool Write(std::unique_lock<std::mutex>& lock, const std::string& text) {
    if (fd < 0) return false;
    lock.unlock();
    const bool written = tools::WriteAll(fd, text.data(), text.size());
    lock.lock();
    return written;
  }

  void Run() {
    IgnoreBrokenPipeOnThisThread();
    std::unique_lock lock(mutex);
    uint64_t unreported = 0;  // lost and not yet told, the output having refused the telling
    for (;;) {
      wake.wait(lock, [this] { return !queue.empty() || closing; });
      if (queue.empty()) break;
      Entry entry = std::move(queue.front());
      queue.pop_front();
      const uint64_t gap = unreported + entry.droppedBefore;
      if (!Write(lock, gap > 0 ? DropReport(gap) + entry.text : entry.text)) {
        ++dropped;
        unreported = gap + 1;
      } else {
        unreported = 0;
      }
    }
    const uint64_t gap = unreported + droppedSinceQueued;
    if (gap > 0 && Write(lock, DropReport(gap))) droppedSinceQueued = 0;
    if (fd >= 0) CloseDescriptor(fd);
    fd = -1;
    done = true;
    finished.notify_all();
  }
};

Log::Log(int fd, std::size_t maxQueued, bool stamped) : state_(std::make_shared<State>()) {
  state_->stamped = stamped;
  state_->fd = DuplicateDescriptor(fd);
  state_->maxQueued = maxQueued;
  // The thread keeps the state alive: Close() may have to leave it stuck in a write.
  state_->writer = std::thread([state = state_] { state->Run(); });
}

Log::~Log() { Close(); }

void Log::Line(std::string_view text) {
  std::string line = "zelnet-devsim: ";
  if (state_->stamped) line += IsoTime(std::chrono::system_clock::now()) + " ";
  line += EscapeForLog(text);
  line += "\n";
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closing || state_->queue.size() >= state_->maxQueued) {
      ++state_->dropped;
      ++state_->droppedSinceQueued;
      return;
    }
    state_->queue.push_back({state_->droppedSinceQueued, std::move(line)});
    state_->droppedSinceQueued = 0;
  }
  state_->wake.notify_one();
}

uint64_t Log::Dropped() const {
  std::lock_guard lock(state_->mutex);
  return state_->dropped;
}

void Log::Close(std::chrono::milliseconds wait) {
  std::unique_lock lock(state_->mutex);
  if (!state_->writer.joinable()) return;
  state_->closing = true;
  state_->wake.notify_one();
  const bool done = state_->finished.wait_for(lock, wait, [this] { return state_->done; });
  std::thread writer = std::move(state_->writer);
  lock.unlock();
  if (done)
    writer.join();
  else
    writer.detach();  // stuck on an output nobody reads; the process may still end
}

}  // namespace zelnet::devsim
