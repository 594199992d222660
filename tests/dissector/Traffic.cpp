// Traffic for the dissector's capture test, against the emulator on 127.0.0.1:PORT:
// a host session through the exports, logins too long for a whole envelope, then raw frames, each
// breaking one rule of the layout (or split over two segments, or sharing one), and texts with
// bytes a terminal would act on. Every step waits for its answer, or for the server to close,
// before the next, so the capture holds the frames in this order.
//
// Writes what the dissector must show, one JSON object per frame in capture order, to OUT.
// LISTENING_FD is a listening TCP socket, inherited, for a server of its own.
// Usage: dissector-traffic PORT NAME SECRET HWID OUT LISTENING_FD
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "include/ZelNetClient.h"
#include "transport/AES.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

namespace {

using namespace zelnet;

struct Failed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A text as the dissector shows it: every byte outside printable ASCII, and the backslash, as
// "\xNN".
std::string Printable(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u <= 0x7e && c != '\\') {
      out += c;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", u);
      out += escape;
    }
  }
  return out;
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One frame as the dissector must show it. Members left empty are not checked.
struct Expected {
  bool reply = false;
  std::string kind, text, key, login, hwid, data;
  std::string masked;  // a login's text as shown by default (the login field shows "*")
  std::optional<int> status, length, address, size, segments;
  std::vector<std::string> warnings;   // expert field names, exactly these
  std::optional<std::size_t> answers;  // index of the request a reply answers
  bool opaque = false;                 // shows no plain text at all
};

class Record {
 public:
  std::size_t Add(Expected e) {
    frames_.push_back(std::move(e));
    return frames_.size() - 1;
  }
  // The request with its plain text, as it went out.
  std::size_t Request(std::string_view plain, std::string_view key = {}) {
    Expected e;
    e.text = std::string(plain);
    e.kind = MessageField(plain, 0) + ";" + MessageField(plain, 1);
    e.length = static_cast<int>(plain.size());
    e.key = std::string(key);
    return Add(std::move(e));
  }
  // A reply whose plain text the client itself unsealed.
  std::size_t Reply(std::size_t request, std::string_view sealed) {
    Expected e;
    e.reply = true;
    e.kind = frames_[request].kind;
    e.text = UnsealMessage(sealed);
    e.key = MessageField(sealed, 0);
    e.status = StrToInt(MessageField(e.text, 0));
    e.answers = request;
    if (e.kind == HardwareIdKind && e.status == 0) e.hwid = MessageField(e.text, 1);
    return Add(std::move(e));
  }
  // A login request: by default its text after the kind shows as "*".
  std::size_t Login(std::string_view plain, std::string_view key = {}) {
    const std::size_t request = Request(plain, key);
    Expected& e = frames_[request];
    // A cut text reads as far as it goes, as if its "$" were there.
    const bool open = plain.back() != '$';
    const std::string closed = std::string(plain) + (open ? "$" : "");
    e.kind = MessageField(closed, 0) + ";" + MessageField(closed, 1);
    e.login = MessageField(closed, 2);
    e.masked = "#" + e.kind + ";*" + (open ? "" : plain.substr(plain.size() - 2) == ";$" ? ";$" : "$");
    if (open) e.warnings = {"zelnet.text.open"};
    return request;
  }
  // A reply seen only through an export's result.
  std::size_t Status(std::size_t request, int status) {
    Expected e;
    e.reply = true;
    e.kind = frames_[request].kind;
    e.status = status;
    e.answers = request;
    return Add(std::move(e));
  }
  Expected& operator[](std::size_t i) { return frames_[i]; }

  void Write(std::ostream& out) const {
    for (const Expected& e : frames_) {
      out << "{\"direction\": " << (e.reply ? 1 : 0);
      // Hexadecimal data is compared as it is; every text as the dissector shows it.
      const auto text = [&](const char* name, const std::string& value) {
        if (!value.empty()) out << ", \"" << name << "\": " << Quoted(Printable(value));
      };
      const auto number = [&](const char* name, const std::optional<int>& value) {
        if (value) out << ", \"" << name << "\": " << *value;
      };
      text("kind", e.kind);
      text("text", e.text);
      text("key", e.key);
      text("login", e.login);
      text("hwid", e.hwid);
      text("data", e.data);
      text("masked", e.masked);
      number("status", e.status);
      number("length", e.length);
      number("address", e.address);
      number("size", e.size);
      number("segments", e.segments);
      if (e.answers) out << ", \"answers\": " << *e.answers;
      if (e.opaque) out << ", \"opaque\": true";
      out << ", \"warnings\": [";
      for (std::size_t i = 0; i < e.warnings.size(); ++i)
        out << (i ? ", " : "") << Quoted(e.warnings[i]);
      out << "]}\n";
    }
  }

 private:
  std::vector<Expected> frames_;
};

void Expect(bool ok, const std::string& what) {
  if (!ok) throw Failed(what);
}

std::string LowerHex(std::string_view bytes) {
  std::string hex = StrToHex(bytes);
  for (char& c : hex)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return hex;
}

// connect, find, login, hwid, write, read, logout, disconnect, as a host does them.
void Session(Record& record, int port, const std::string& name, const std::string& secret,
             const std::string& hwid) {
  Expect(ZelNetConnect("127.0.0.1", port) == 0, "ZelNetConnect");
  record.Status(record.Request(ConnectRequest), 10);

  Expect(ZelNetFind(name.c_str()) == 0, "ZelNetFind");
  record.Status(record.Request(BuildMessage(FindKind, name)), 0);

  Expect(ZelNetLogin(secret.c_str()) == 0, "ZelNetLogin");
  std::size_t request = record.Login(BuildMessage(LoginKind, secret));
  record.Status(request, 0);

  char id[ZELNET_HWID_BUFFER];
  Expect(ZelNetGetHardwareID(id) == 0 && hwid == id, "ZelNetGetHardwareID");
  record[record.Status(record.Request(BuildMessage(HardwareIdKind, HardwareIdPayload)), 0)].hwid =
      hwid;

  const std::string greeting = "Hello";
  const auto* bytes = reinterpret_cast<const unsigned char*>(greeting.data());
  Expect(ZelNetWrite(16, 5, bytes) == 0, "ZelNetWrite");
  request = record.Request(BuildMessage(WriteKind, "16;5;" + StrToHex(greeting)));
  record[request].address = 16;
  record[request].size = 5;
  record[request].data = LowerHex(greeting);
  record.Status(request, 0);

  unsigned char back[5] = {};
  Expect(ZelNetRead(16, 5, back) == 0 && std::string(reinterpret_cast<char*>(back), 5) == greeting,
         "ZelNetRead");
  request = record.Request(BuildMessage(ReadKind, "16;5"));
  record[request].address = 16;
  record[request].size = 5;
  record[record.Status(request, 0)].data = LowerHex(greeting);

  Expect(ZelNetLogout() == 0, "ZelNetLogout");
  record.Status(record.Request(BuildMessage(LogoutKind, LogoutPayload)), 0);
  Expect(ZelNetDisConnect() == 0, "ZelNetDisConnect");
}

// Login texts of 248 characters and more go out cut, without the closing "$" (the emulator then
// closes the connection): each holds the secret several times over.
void LongLogins(Record& record, int port, const std::string& secret) {
  constexpr std::size_t TextLimit = ZELNET_TEXT_LIMIT;
  for (const std::size_t length : {std::size_t{248}, std::size_t{300}}) {
    std::string text;
    while (text.size() < length) text += secret + "-";
    text.resize(length);
    Expect(ZelNetConnect("127.0.0.1", port) == 0, "ZelNetConnect");
    record.Status(record.Request(ConnectRequest), 10);
    Expect(ZelNetLogin(text.c_str()) != 0, "ZelNetLogin of a cut text fails");
    record.Login(BuildMessage(LoginKind, text).substr(0, TextLimit));
    ZelNetDisConnect();
  }
}

// A loopback connection that sends raw bytes and reads whole frames.
class Raw {
 public:
  explicit Raw(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    Expect(fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
               setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0,
           "raw connection");
    timeval wait{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Raw() { close(fd_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Each piece leaves in a TCP segment of its own: the next is sent only once the peer has
  // acknowledged everything before it.
  void Send(std::string_view bytes) {
    Expect(send(fd_, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()), "send");
  }
  void SendInTwo(std::string_view bytes, std::size_t first) {
    Send(bytes.substr(0, first));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int queued = 1;
    while (ioctl(fd_, SIOCOUTQ, &queued) == 0 && queued > 0) {
      Expect(std::chrono::steady_clock::now() < deadline, "first piece acknowledged");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Send(bytes.substr(first));
  }

  // The sealed text of the next reply frame.
  std::string Reply() {
    Frame frame;
    std::size_t have = 0;
    while (have < FrameSize) {
      const ssize_t n = recv(fd_, frame.data() + have, FrameSize - have, 0);
      Expect(n > 0, "reply frame");
      have += static_cast<std::size_t>(n);
    }
    return std::string(ReceivedText(frame));
  }

  // The server closes a connection that sent what it cannot read.
  void ClosedByServer() {
    char byte;
    Expect(recv(fd_, &byte, 1, 0) == 0, "server closes the connection");
  }

 private:
  int fd_;
};

std::string FrameOf(std::string_view plain, std::string_view key) {
  Frame frame;
  BuildFrame(SealMessageWith(plain, key), frame);
  return std::string(frame.data(), frame.size());
}

// Frames a host would not send; the emulator answers all but the last two.
void Malformed(Record& record, int port, const std::string& name, const std::string& secret) {
  const std::string hwidRequest = BuildMessage(HardwareIdKind, HardwareIdPayload);
  {
    Raw raw(port);
    std::size_t request = record.Request(ConnectRequest, "5");
    record[request].segments = 2;
    raw.SendInTwo(FrameOf(ConnectRequest, "5"), 20);
    record.Reply(request, raw.Reply());

    // A login whose frame is reassembled from two segments, cut inside its ciphertext.
    const std::string login = BuildMessage(LoginKind, secret);
    request = record.Login(login, "6");
    record[request].segments = 2;
    raw.SendInTwo(FrameOf(login, "6"), 100);
    record.Reply(request, raw.Reply());

    // The key text is still the key: the frame unseals, with a warning.
    request = record.Request(hwidRequest, "99");
    record[request].warnings = {"zelnet.key.range"};
    raw.Send(FrameOf(hwidRequest, "99"));
    record.Reply(request, raw.Reply());

    std::string frame = FrameOf(BuildMessage(FindKind, name), "7");
    for (std::size_t i = frame.find('\0') + 1; i < FrameSize - 1; ++i) frame[i] = 'B';
    request = record.Request(BuildMessage(FindKind, name), "7");
    record[request].warnings = {"zelnet.layout.fill"};
    raw.Send(frame);
    record.Reply(request, raw.Reply());

    frame = FrameOf(BuildMessage(LogoutKind, LogoutPayload), "42");
    frame[FrameSize - 1] = 'X';
    request = record.Request(BuildMessage(LogoutKind, LogoutPayload), "42");
    record[request].warnings = {"zelnet.layout.no_end"};
    raw.Send(frame);
    record.Reply(request, raw.Reply());

    // Without its zero byte the text runs on to the end of the frame; it still unseals.
    frame = FrameOf(hwidRequest, "3");
    frame[frame.find('\0')] = FrameFill;
    request = record.Request(hwidRequest, "3");
    record[request].warnings = {"zelnet.layout.no_zero"};
    raw.Send(frame);
    record.Reply(request, raw.Reply());

    // Two frames in one segment, and two replies.
    const std::size_t first = record.Request(hwidRequest, "11");
    const std::size_t second = record.Request(hwidRequest, "12");
    raw.Send(FrameOf(hwidRequest, "11") + FrameOf(hwidRequest, "12"));
    record.Reply(first, raw.Reply());
    record.Reply(second, raw.Reply());

    Frame sealed;
    BuildFrame("#5;ABC;$", sealed);
    Expected e;
    e.key = "5";
    e.opaque = true;
    e.warnings = {"zelnet.unseal"};
    record.Add(e);
    raw.Send(std::string_view(sealed.data(), sealed.size()));
    raw.ClosedByServer();
  }
  // Frames a receiver ignores; a zero first byte leaves a sealed text of no bytes at all.
  for (const char first : {'%', '\0'}) {
    Raw raw(port);
    std::string frame = FrameOf(hwidRequest, "4");
    frame[0] = first;
    Expected e;
    e.opaque = true;
    e.warnings = {"zelnet.layout.no_hash"};
    if (first == '\0') e.warnings.push_back("zelnet.layout.fill");
    record.Add(e);
    raw.Send(frame);
    raw.ClosedByServer();
  }
}

// A server of its own on the listening socket `listener` (its port decoded through Decode As)
// that answers the first request with a reply that does not unseal: the next reply must still
// answer the next request. Then texts whose fields hold ESC, BEL, DEL and a C1 control byte: key
// texts, a hardware identifier and a request kind, all to be shown escaped.
void BrokenReply(Record& record, int listener) {
  sockaddr_in own{};
  socklen_t size = sizeof own;
  Expect(getsockname(listener, reinterpret_cast<sockaddr*>(&own), &size) == 0, "listener port");
  const std::string hwidRequest = BuildMessage(HardwareIdKind, HardwareIdPayload);
  const std::string logoutRequest = BuildMessage(LogoutKind, LogoutPayload);
  Frame broken;
  BuildFrame("#7;0C000000ABCDEF;$", broken);
  // Blanks (0x01..0x20) end a field unless it is quoted.
  const std::string hostileId = "\"ZN\x1b]0;owned\x07\x1b[2J\"\x9b";
  const std::string hostileKind = "#tr;\"9\x1b[31m\x07\";x;$";
  const std::string hostileReply = FrameOf(BuildMessage("0", hostileId), "\x9b");
  const std::string replies[] = {std::string(broken.data(), broken.size()),
                                 FrameOf(BuildMessage("0", ""), "31"), hostileReply,
                                 FrameOf(BuildMessage("0", ""), "32")};

  std::string serverFailure;
  std::thread server([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      serverFailure = "accept";
      return;
    }
    for (const std::string& reply : replies) {
      char frame[FrameSize];
      std::size_t have = 0;
      while (have < FrameSize) {
        const ssize_t n = recv(fd, frame + have, FrameSize - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
      if (have < FrameSize || send(fd, reply.data(), reply.size(), 0) != ssize_t(FrameSize)) {
        serverFailure = "own server exchange";
        break;
      }
    }
    close(fd);
  });
  try {
    Raw raw(ntohs(own.sin_port));
    const std::size_t first = record.Request(hwidRequest, "20");
    raw.Send(FrameOf(hwidRequest, "20"));
    raw.Reply();
    Expected e;
    e.reply = true;
    e.opaque = true;
    e.key = "7";
    e.answers = first;
    e.warnings = {"zelnet.unseal"};
    record.Add(e);

    const std::size_t second = record.Request(logoutRequest, "21");
    raw.Send(FrameOf(logoutRequest, "21"));
    record.Reply(second, raw.Reply());

    std::size_t request = record.Request(hwidRequest, "\x7f");
    record[request].warnings = {"zelnet.key.range"};
    raw.Send(FrameOf(hwidRequest, "\x7f"));
    record[record.Reply(request, raw.Reply())].warnings = {"zelnet.key.range"};

    request = record.Request(hostileKind, "33");
    raw.Send(FrameOf(hostileKind, "33"));
    record.Reply(request, raw.Reply());
  } catch (...) {
    server.join();
    throw;
  }
  server.join();
  Expect(serverFailure.empty(), serverFailure);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::cerr << "usage: dissector-traffic PORT NAME SECRET HWID OUT LISTENING_FD\n";
    return 2;
  }
  try {
    const int port = std::stoi(argv[1]);
    Record record;
    Session(record, port, argv[2], argv[3], argv[4]);
    LongLogins(record, port, argv[3]);
    Malformed(record, port, argv[2], argv[3]);
    BrokenReply(record, std::stoi(argv[6]));
    std::ofstream out(argv[5]);
    record.Write(out);
    out.close();
    Expect(static_cast<bool>(out), std::string("cannot write ") + argv[5]);
  } catch (const std::exception& e) {
    std::cerr << "dissector-traffic: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
