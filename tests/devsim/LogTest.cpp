// The operator log: escaping of hostile bytes, and an output that is stuck or gone costing lines,
// counted, never a wait.
#include <gtest/gtest.h>

#include <string>

#include "tools/devsim/Host.h"
#include "tools/devsim/Log.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace zelnet::devsim {
namespace {

TEST(devsimLogEscape, KeepsPrintableAsciiAndEscapesTheRest) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"conn 1 login status 4", "conn 1 login status 4"},
      {std::string("a\nb\rc\0d", 7), "a\\x0Ab\\x0Dc\\x00d"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"\xc3\xa9\xff", "\\xC3\\xA9\\xFF"},
      {"back\\slash", "back\\x5Cslash"},  // so an escape in the log always means a byte
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeForLog(c.in), c.out) << c.out;
}

#ifndef _WIN32

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseReader();
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  int Reader() const { return fds_[0]; }
  int Writer() const { return fds_[1]; }
  void CloseReader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  // Fills the pipe to the brim; the writer stays blocking, so the next write would wait.
  void Fill() {
    const int flags = ::fcntl(fds_[1], F_GETFL);
    ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'f');
    while (::write(fds_[1], block.data(), block.size()) > 0) {
    }
    ::write(fds_[1], "f", 1);  // a last partial page
    while (::write(fds_[1], "f", 1) > 0) {
    }
    ::fcntl(fds_[1], F_SETFL, flags);
  }
  // Reads what is there until `part` was seen or 5 s passed.
  std::string ReadUntil(const std::string& part) {
    std::string text;
    while (text.find(part) == std::string::npos) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buffer[65536];
      const ssize_t n = ::read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2];
};

TEST(devsimLog, StuckOutputDropsLinesAndReportsThemOnceItRecovers) {
  Pipe pipe;
  pipe.Fill();
  Log log(pipe.Writer(), 4);
  for (int i = 0; i < 10; ++i) log.Line("line " + std::to_string(i));  // none of these waits
  // Four are queued and the writer may hold one more: the rest were dropped.
  EXPECT_GE(log.Dropped(), 5u);
  const uint64_t dropped = log.Dropped();
  const std::string drained = pipe.ReadUntil("line 3\n");
  log.Line("after");
  const std::string text = drained + pipe.ReadUntil("after\n");
  // Each gap is told where it happened, before the next line written; together they are all.
  const std::string told = " dropped: the log output did not take them\n";
  uint64_t reported = 0;
  for (auto at = text.find(told); at != std::string::npos; at = text.find(told, at + 1)) {
    const auto start = text.rfind("zelnet-devsim: ", at) + 15;
    reported += std::stoull(text.substr(start, at - start));  // "N log line(s)"
  }
  EXPECT_EQ(reported, dropped) << text.substr(text.find_first_not_of('f'));
  EXPECT_EQ(text.substr(text.size() - 21), "zelnet-devsim: after\n");
}

TEST(devsimLog, ClosedOutputCostsLinesNotTheProcess) {
  Pipe pipe;
  pipe.CloseReader();
  Log log(pipe.Writer());
  log.Line("one");
  log.Line("two");
  log.Close();
  EXPECT_EQ(log.Dropped(), 2u);
}

TEST(devsimLog, CloseGivesUpOnAStuckOutput) {
  Pipe pipe;
  pipe.Fill();
  Log log(pipe.Writer());
  log.Line("stuck");
  log.Close(std::chrono::milliseconds(50));  // returns; the writer is left behind
  log.Line("late");
  EXPECT_EQ(log.Dropped(), 1u);
}

// The caller closes its descriptor while the writer is stuck, and the number is given out again:
// the lines still queued reach the output the log was given, never the new owner of the number.
TEST(devsimLog, CallerMayCloseItsDescriptorWhileTheWriterIsStuck) {
  Pipe pipe;
  pipe.Fill();
  Log log(pipe.Writer());
  log.Line("one");
  log.Line("two");
  log.Close(std::chrono::milliseconds(50));  // stuck on "one": gives up, "two" still queued
  Pipe other;  // the caller's number is closed and given to another pipe, as a reuse would
  ASSERT_EQ(::dup2(other.Writer(), pipe.Writer()), pipe.Writer());
  const std::string text = pipe.ReadUntil("zelnet-devsim: two\n");
  EXPECT_NE(text.find("zelnet-devsim: one\nzelnet-devsim: two\n"), std::string::npos);
  EXPECT_EQ(log.Dropped(), 0u);
  pollfd p{other.Reader(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "a log line went to the descriptor's new owner";
}

#endif

}  // namespace
}  // namespace zelnet::devsim
