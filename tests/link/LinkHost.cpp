// A host of the library for the link tests: it works only through the public header, checks every
// reply against a model of the device memory and reports each call on one line of standard output:
//   call KIND RESULT MICROSECONDS
// A broken rule (wrong data, a code no call may give, a wait longer than its bound) is one line
// "FAULT: ..." and exit status 1.
//
//   zelnet-linkhost MODE --host ADDR --port N [options]
// session    connect, login, --ops mixed reads, writes and identifier requests, logout: all 0
// lossy      the same, but 1 and 13 are allowed; after each the host connects again and goes on;
//            it also connects again after every 25 calls
// partition  strict reads of one length until one fails (it must give 1; "exchanging" says when
//            they are under way), then waits for a line on standard input, makes one more call
//            on the same connection (0, 1 or 13), connects again and must get service back
// keepalive  one read, then idle with the keep-alive running for --idle seconds, or until a line
//            on standard input; then one read that must give 0 (--expect open) or 1 / 13 (closed)
// check      reads the lines "model ADDR HEX" on standard input and compares memory with them
//
// Options: --ops N, --seed N, --region ADDR:LEN (the part of memory this host may write),
// --shared ADDR:LEN with --id N (a block every host writes whole and checks for torn contents),
// --hwid TEXT (the expected identifier). The login secret comes from ZELNET_SECRET.
#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <poll.h>
#include <unistd.h>
#endif

#include "ZelNetClient.h"

namespace {

using Clock = std::chrono::steady_clock;

// The longest a call may take: its waits (connect, then the answer; send, then receive) and a
// margin for a loaded machine.
constexpr long long ExchangeBoundUs = 6'000'000;
constexpr long long ConnectBoundUs = 11'000'000;
constexpr int ReconnectAttempts = 20;

struct Options {
  std::string mode, host, hwid, secret;
  int port = 0, ops = 200, id = 0;
  unsigned seed = 1;
  int regionAt = 0, regionLength = ZELNET_MEMORY_SIZE;
  int sharedAt = -1, sharedLength = 0;
  double idleSeconds = 0;
  bool expectOpen = true;
};

[[noreturn]] void Fault(const std::string& what) {
  std::printf("FAULT: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

std::string Hex(const unsigned char* bytes, int length) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (int i = 0; i < length; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Times one call, prints its line and holds it to its bound.
template <typename Call>
int32_t Timed(const char* kind, long long boundUs, Call call) {
  const auto start = Clock::now();
  const int32_t result = call();
  const long long us =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
  std::printf("call %s %d %lld\n", kind, static_cast<int>(result), us);
  std::fflush(stdout);
  if (us > boundUs)
    Fault(std::string(kind) + " took " + std::to_string(us / 1000) + " ms, beyond its waits");
  return result;
}

// What each byte of memory may hold. A write that failed may or may not have reached the device,
// so its value joins the byte's set; a read that succeeds settles the byte again.
class Model {
 public:
  Model() : possible_(ZELNET_MEMORY_SIZE), lost_(ZELNET_MEMORY_SIZE) {}
  bool Known() const { return known_; }
  void Settle(int at, const unsigned char* bytes, int length) {
    for (int i = 0; i < length; ++i) {
      possible_[at + i].reset();
      possible_[at + i].set(bytes[i]);
    }
  }
  void MaybeWritten(int at, const unsigned char* bytes, int length) {
    for (int i = 0; i < length; ++i) {
      possible_[at + i].set(bytes[i]);
      lost_[at + i].set(bytes[i]);
    }
  }
  // Empty when every byte read is one the model allows; otherwise what is wrong.
  std::string Check(int at, const unsigned char* bytes, int length) const {
    for (int i = 0; i < length; ++i) {
      if (possible_[at + i].test(bytes[i])) continue;
      std::string why = "byte " + std::to_string(at + i) + " reads " + Hex(bytes + i, 1);
      if (lost_[at + i].test(bytes[i]))
        return why + ", the value of a failed write that landed later";
      return why + ", which no write put there";
    }
    return {};
  }
  int InDoubt(int at, int length) const {
    int n = 0;
    for (int i = 0; i < length; ++i) n += possible_[at + i].count() > 1 ? 1 : 0;
    return n;
  }
  void MarkKnown() { known_ = true; }

 private:
  std::vector<std::bitset<256>> possible_, lost_;
  bool known_ = false;
};

// A block every host of a run writes whole: a writer id, a sequence number and bytes drawn from
// both. Any other content is a torn or mixed block.
void SharedBlock(int writer, int sequence, int length, unsigned char* out) {
  std::minstd_rand draw(static_cast<unsigned>(writer * 65537 + sequence + 1));
  out[0] = static_cast<unsigned char>(writer);
  out[1] = static_cast<unsigned char>(sequence >> 8);
  out[2] = static_cast<unsigned char>(sequence);
  for (int i = 3; i < length; ++i) out[i] = static_cast<unsigned char>(draw() >> 8);
}

bool WholeBlock(const unsigned char* bytes, int length) {
  bool zero = std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; });
  if (zero) return true;  // never written yet
  std::vector<unsigned char> expected(static_cast<std::size_t>(length));
  SharedBlock(bytes[0], bytes[1] << 8 | bytes[2], length, expected.data());
  return std::memcmp(expected.data(), bytes, static_cast<std::size_t>(length)) == 0;
}

class Host {
 public:
  explicit Host(const Options& o) : o_(o), draw_(o.seed) {}

  int32_t Connect() {
    int32_t r =
        Timed("connect", ConnectBoundUs, [&] { return ZelNetConnect(o_.host.c_str(), o_.port); });
    if (r != ZELNET_OK) return r;
    return Timed("login", ExchangeBoundUs, [&] { return ZelNetLogin(o_.secret.c_str()); });
  }

  // Connects and logs in again until both give 0, a bounded number of times.
  void Reconnect() {
    for (int attempt = 0; attempt < ReconnectAttempts; ++attempt) {
      int32_t r = Connect();
      if (r == ZELNET_OK) return;
      Allowed(r, "reconnect");
    }
    Fault("no service after " + std::to_string(ReconnectAttempts) + " attempts to reconnect");
  }

  // Reads the region so the model starts from what the device holds.
  void LearnRegion(bool lossy) {
    for (int at = o_.regionAt; at < o_.regionAt + o_.regionLength; at += ZELNET_MAX_PIECE) {
      const int length = std::min(ZELNET_MAX_PIECE, o_.regionAt + o_.regionLength - at);
      unsigned char bytes[ZELNET_MAX_PIECE];
      for (int attempt = 0;; ++attempt) {
        int32_t r = Timed("read", ExchangeBoundUs, [&] { return ZelNetRead(at, length, bytes); });
        if (r == ZELNET_OK) break;
        if (!lossy || attempt >= ReconnectAttempts)
          Fault("first read of the region gave " + Code(r));
        Allowed(r, "read");
        Reconnect();
      }
      model_.Settle(at, bytes, length);
    }
    model_.MarkKnown();
  }

  // Writes bytes drawn at random over the whole region, so that any reply read for another part of
  // it shows as wrong data.
  void FillRegion() {
    for (int at = o_.regionAt; at < o_.regionAt + o_.regionLength; at += ZELNET_MAX_PIECE)
      Strict(Write(at, std::min(ZELNET_MAX_PIECE, o_.regionAt + o_.regionLength - at)), "fill");
  }

  // One call drawn from the mix; returns its result after checking any data it brought.
  int32_t RandomCall() {
    const int kind = Draw(20);
    if (o_.sharedAt >= 0 && kind < 4) return SharedCall(kind < 2);
    if (kind < 2) return HardwareId();
    const int length = 1 + Draw(std::min(ZELNET_MAX_PIECE, o_.regionLength));
    const int at = o_.regionAt + Draw(o_.regionLength - length + 1);
    return kind < 11 ? Read(at, length) : Write(at, length);
  }

  // A read of the given length somewhere else than the last one of that length: a reply that
  // belongs to an earlier request has the same shape and is told apart only by its data.
  int32_t ReadElsewhere(int length) {
    const int places = o_.regionLength - length + 1;
    int at = o_.regionAt + Draw(places);
    for (int i = 0; i < 100 && places > 1 && at == lastAt_; ++i) at = o_.regionAt + Draw(places);
    lastAt_ = at;
    return Read(at, length);
  }

  int32_t Read(int at, int length) {
    unsigned char bytes[ZELNET_MAX_PIECE];
    int32_t r = Timed("read", ExchangeBoundUs, [&] { return ZelNetRead(at, length, bytes); });
    if (r == ZELNET_OK) {
      std::string wrong = model_.Check(at, bytes, length);
      if (!wrong.empty()) Fault("read " + Range(at, length) + ": " + wrong);
      model_.Settle(at, bytes, length);
    }
    return r;
  }

  int32_t Write(int at, int length) {
    unsigned char bytes[ZELNET_MAX_PIECE];
    for (int i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(Draw(256));
    int32_t r = Timed("write", ExchangeBoundUs, [&] { return ZelNetWrite(at, length, bytes); });
    if (r == ZELNET_OK)
      model_.Settle(at, bytes, length);
    else
      model_.MaybeWritten(at, bytes, length);
    return r;
  }

  int32_t HardwareId() {
    char id[ZELNET_HWID_BUFFER];
    int32_t r = Timed("hwid", ExchangeBoundUs, [&] { return ZelNetGetHardwareID(id); });
    if (r == ZELNET_OK && !o_.hwid.empty() && o_.hwid != id)
      Fault(std::string("hardware identifier came back as \"") + id + "\"");
    return r;
  }

  int32_t SharedCall(bool write) {
    unsigned char bytes[ZELNET_MAX_PIECE];
    const int at = o_.sharedAt, length = o_.sharedLength;
    if (write) {
      SharedBlock(o_.id, ++sequence_, length, bytes);
      return Timed("write", ExchangeBoundUs, [&] { return ZelNetWrite(at, length, bytes); });
    }
    int32_t r = Timed("read", ExchangeBoundUs, [&] { return ZelNetRead(at, length, bytes); });
    if (r == ZELNET_OK && !WholeBlock(bytes, length))
      Fault("shared block " + Range(at, length) + " is torn: " + Hex(bytes, length));
    return r;
  }

  // The whole region, read back and held to the model, with reconnects where allowed.
  void Verify(bool lossy) {
    for (int at = o_.regionAt; at < o_.regionAt + o_.regionLength; at += ZELNET_MAX_PIECE) {
      const int length = std::min(ZELNET_MAX_PIECE, o_.regionAt + o_.regionLength - at);
      unsigned char bytes[ZELNET_MAX_PIECE];
      for (int attempt = 0;; ++attempt) {
        int32_t r = Timed("read", ExchangeBoundUs, [&] { return ZelNetRead(at, length, bytes); });
        if (r == ZELNET_OK) break;
        if (!lossy || attempt >= ReconnectAttempts) Fault("final read gave " + Code(r));
        Allowed(r, "read");
        Reconnect();
      }
      std::string wrong = model_.Check(at, bytes, length);
      if (!wrong.empty()) Fault("memory at the end, " + Range(at, length) + ": " + wrong);
      model_.Settle(at, bytes, length);
      std::printf("model %d %s\n", at, Hex(bytes, length).c_str());
    }
  }

  void Allowed(int32_t r, const char* what) {
    if (r != ZELNET_ERR_NO_ANSWER && r != ZELNET_ERR_EXCHANGE)
      Fault(std::string(what) + " gave " + Code(r) + ", not 0, 1 or 13");
  }

  void Strict(int32_t r, const char* what) {
    if (r != ZELNET_OK) Fault(std::string(what) + " gave " + Code(r));
  }

  int InDoubt() const { return model_.InDoubt(o_.regionAt, o_.regionLength); }

 private:
  int Draw(int n) { return static_cast<int>(draw_() % static_cast<unsigned>(n)); }
  static std::string Code(int32_t r) { return "result " + std::to_string(r); }
  static std::string Range(int at, int length) {
    return std::to_string(at) + ".." + std::to_string(at + length - 1);
  }

  const Options& o_;
  std::mt19937 draw_;
  Model model_;
  int sequence_ = 0;
  int lastAt_ = -1;
};

int Session(const Options& o) {
  Host host(o);
  host.Strict(host.Connect(), "connect and login");
  host.LearnRegion(false);
  host.FillRegion();
  for (int i = 0; i < o.ops; ++i) host.Strict(host.RandomCall(), "call");
  host.Strict(host.HardwareId(), "hwid");
  host.Verify(false);
  host.Strict(Timed("logout", ExchangeBoundUs, [] { return ZelNetLogout(); }), "logout");
  ZelNetDisConnect();
  return 0;
}

int Lossy(const Options& o) {
  Host host(o);
  host.Reconnect();
  host.LearnRegion(true);
  int failures = 0;
  for (int i = 0; i < o.ops; ++i) {
    if (i % 25 == 24) {  // connects and logins cross the lossy link too
      ZelNetDisConnect();
      host.Reconnect();
    }
    int32_t r = host.RandomCall();
    if (r == ZELNET_OK) continue;
    host.Allowed(r, "call");
    ++failures;
    host.Reconnect();
  }
  host.Verify(true);
  std::printf("summary failures=%d in-doubt-bytes=%d\n", failures, host.InDoubt());
  ZelNetDisConnect();
  return 0;
}

bool WaitLine(const char* expected) {
  std::string line;
  return std::getline(std::cin, line) && line == expected;
}

int Partition(const Options& o) {
  Host host(o);
  host.Strict(host.Connect(), "connect and login");
  host.LearnRegion(false);
  host.FillRegion();
  // Reads of one length only, so that a late reply to the cut request looks like the next one's.
  constexpr int Length = 32;
  int32_t r = ZELNET_OK;
  for (int i = 0; i < o.ops && r == ZELNET_OK; ++i) {
    if (i == 10) {
      std::printf("exchanging\n");  // the partition may come from here on
      std::fflush(stdout);
    }
    r = host.ReadElsewhere(Length);
  }
  if (r == ZELNET_OK) Fault("no call failed during the partition");
  if (r != ZELNET_ERR_NO_ANSWER)
    Fault("the call cut off by the partition gave " + std::to_string(r));
  std::printf("failed\n");
  std::fflush(stdout);
  if (!WaitLine("healed")) Fault("no word that the link is back");
  r = host.ReadElsewhere(Length);
  if (r != ZELNET_OK) host.Allowed(r, "first call after the partition");
  std::printf("after %d\n", static_cast<int>(r));
  host.Reconnect();
  for (int i = 0; i < 20; ++i) host.Strict(host.RandomCall(), "call after reconnecting");
  host.Verify(false);
  ZelNetDisConnect();
  return 0;
}

#if !defined(_WIN32)
// Idles with the keep-alive running for the given time, or with none until a line comes on
// standard input (at most MaxIdle).
void Idle(double seconds) {
  constexpr double MaxIdle = 300;
  const bool untilLine = seconds <= 0;
  const auto end =
      Clock::now() +
      std::chrono::milliseconds(static_cast<long long>((untilLine ? MaxIdle : seconds) * 1000));
  int dispatched = 0;
  while (Clock::now() < end) {
    pollfd watch[2] = {{ZelNetKeepAliveFd(), POLLIN, 0}, {0, POLLIN, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    const nfds_t watched = untilLine ? 2 : 1;
    if (poll(watch, watched, static_cast<int>(std::max<long long>(left.count(), 0) + 1)) < 0) break;
    if (watch[0].revents & POLLIN) {
      if (ZelNetKeepAliveDispatch() != ZELNET_OK) Fault("keep-alive dispatch failed");
      ++dispatched;
    }
    if (watch[1].revents & (POLLIN | POLLHUP)) {
      std::string line;
      std::getline(std::cin, line);
      break;
    }
  }
  std::printf("idle dispatched=%d\n", dispatched);
  std::fflush(stdout);
}

int KeepAlive(const Options& o) {
  Host host(o);
  host.Strict(host.Connect(), "connect and login");
  host.LearnRegion(false);
  std::printf("idle\n");
  std::fflush(stdout);
  Idle(o.idleSeconds);
  int32_t r = host.RandomCall();
  std::printf("after %d\n", static_cast<int>(r));
  if (o.expectOpen) {
    host.Strict(r, "call after idling");
  } else {
    if (r == ZELNET_OK) Fault("call on the connection the server closed gave 0");
    host.Allowed(r, "call on the connection the server closed");
    host.Reconnect();
    host.Strict(host.RandomCall(), "call after reconnecting");
  }
  ZelNetDisConnect();
  return 0;
}
#endif

int Check(const Options& o) {
  Host host(o);
  host.Strict(host.Connect(), "connect and login");
  std::string word;
  int at = 0, checked = 0;
  std::string hex;
  while (std::cin >> word >> at >> hex) {
    if (word != "model" || hex.size() % 2 != 0 || hex.size() / 2 > ZELNET_MAX_PIECE)
      Fault("bad model line");
    const int length = static_cast<int>(hex.size() / 2);
    unsigned char bytes[ZELNET_MAX_PIECE];
    host.Strict(Timed("read", ExchangeBoundUs, [&] { return ZelNetRead(at, length, bytes); }),
                "read");
    if (Hex(bytes, length) != hex)
      Fault("memory at " + std::to_string(at) + " is " + Hex(bytes, length) + ", expected " + hex);
    checked += length;
  }
  std::printf("checked %d bytes\n", checked);
  ZelNetDisConnect();
  return 0;
}

bool Span(const char* text, int& at, int& length) {
  return std::sscanf(text, "%d:%d", &at, &length) == 2 && at >= 0 && length > 0 &&
         at + length <= ZELNET_MEMORY_SIZE;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s MODE --host ADDR --port N [options]\n", argv[0]);
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const char* value = argv[i + 1];
    bool ok = true;
    if (name == "--host")
      o.host = value;
    else if (name == "--port")
      o.port = std::atoi(value);
    else if (name == "--ops")
      o.ops = std::atoi(value);
    else if (name == "--seed")
      o.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 10));
    else if (name == "--id")
      o.id = std::atoi(value);
    else if (name == "--hwid")
      o.hwid = value;
    else if (name == "--idle")
      o.idleSeconds = std::atof(value);
    else if (name == "--expect")
      o.expectOpen = std::strcmp(value, "closed") != 0;
    else if (name == "--region")
      ok = Span(value, o.regionAt, o.regionLength);
    else if (name == "--shared")
      ok = Span(value, o.sharedAt, o.sharedLength) && o.sharedLength >= 3;
    else
      ok = false;
    if (!ok) {
      std::fprintf(stderr, "bad option %s %s\n", name.c_str(), value);
      return 2;
    }
  }
  if (const char* secret = std::getenv("ZELNET_SECRET")) o.secret = secret;
  if (o.mode == "session") return Session(o);
  if (o.mode == "lossy") return Lossy(o);
  if (o.mode == "partition") return Partition(o);
  if (o.mode == "check") return Check(o);
#if !defined(_WIN32)
  if (o.mode == "keepalive") return KeepAlive(o);
#endif
  std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
  return 2;
}
