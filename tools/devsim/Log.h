// The emulator's operator log. Lines are queued and written by a thread of their own, so a slow,
// full or closed output never holds up serving: a line that finds the queue full, or that the
// output refuses, is dropped and counted, and the count is reported once the output takes lines
// again and when the log is closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zelnet::devsim {

// Printable ASCII stays as it is; every other byte, and the backslash, becomes "\xNN", so that
// bytes from the network can neither start a line nor reach a terminal as control codes.
std::string EscapeForLog(std::string_view text);

// "2026-01-31T23:59:59.123Z": UTC to the millisecond.
std::string IsoTime(std::chrono::system_clock::time_point at);

class Log {
 public:
  // Writes to a duplicate of the descriptor `fd`, so the caller may close `fd` whenever it likes:
  // the duplicate is closed by the writer as it ends, which for a writer that Close() left stuck
  // is when its write returns. `maxQueued` lines wait at most. A `stamped` log begins each line,
  // after the program's name, with the time it was queued (IsoTime).
  explicit Log(int fd, std::size_t maxQueued = 1024, bool stamped = false);
  // Close() with a short wait.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Queues "zelnet-devsim: " + [the time + " "] + the escaped text + "\n"; never blocks on the output. Safe from any
  // thread.
  void Line(std::string_view text);

  // Lines dropped so far.
  uint64_t Dropped() const;

  // Writes what is queued, then the number of lines dropped if any, waiting at most `wait` for an
  // output that does not take them. Later lines are dropped.
  void Close(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zelnet::devsim
