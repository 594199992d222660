#include "tests/support/Drivers.h"

#include <cstdlib>
#include <string_view>

#include "ZelNetClient.h"

namespace zelnet::test {
namespace {

class ClassicDriver : public Driver {
 public:
  int32_t Connect(const char* host, int32_t port) override { return ZelNetConnect(host, port); }
  int32_t Disconnect() override { return ZelNetDisConnect(); }
  int32_t Find(const char* text) override { return ZelNetFind(text); }
  int32_t Login(const char* text) override { return ZelNetLogin(text); }
  int32_t HardwareId(char* dest) override { return ZelNetGetHardwareID(dest); }
  int32_t Logout() override { return ZelNetLogout(); }
  int32_t Read(int32_t address, int32_t length, unsigned char* dest) override {
    return ZelNetRead(address, length, dest);
  }
  int32_t Write(int32_t address, int32_t length, const unsigned char* src) override {
    return ZelNetWrite(address, length, src);
  }
  std::string Reason() override {
    char text[512];
    ZelNetLastErrorText(text, sizeof text);
    return text;
  }
  bool Classic() const override { return true; }
};

class SessionDriver : public Driver {
 public:
  // A session still open at exit is the library's to close: it does so as it unloads.
  int32_t Connect(const char* host, int32_t port) override {
    if (session_ != nullptr) ZelNetSessionClose(session_);
    session_ = reinterpret_cast<ZelNetSession*>(1);  // must come back null on failure
    return ZelNetSessionOpen(host, port, &session_);
  }
  int32_t Disconnect() override {
    const int32_t result = ZelNetSessionClose(session_);
    session_ = nullptr;
    return result;
  }
  int32_t Find(const char* text) override { return ZelNetSessionFind(session_, text); }
  int32_t Login(const char* text) override { return ZelNetSessionLogin(session_, text); }
  int32_t HardwareId(char* dest) override { return ZelNetSessionGetHardwareID(session_, dest); }
  int32_t Logout() override { return ZelNetSessionLogout(session_); }
  int32_t Read(int32_t address, int32_t length, unsigned char* dest) override {
    return ZelNetSessionRead(session_, address, length, dest);
  }
  int32_t Write(int32_t address, int32_t length, const unsigned char* src) override {
    return ZelNetSessionWrite(session_, address, length, src);
  }
  std::string Reason() override {
    char text[512];
    ZelNetSessionErrorText(session_, text, sizeof text);
    return text;
  }
  bool Classic() const override { return false; }

 private:
  ZelNetSession* session_ = nullptr;
};

}  // namespace

Driver& Exports() {
  static const bool sessions = [] {
    const char* name = std::getenv("ZELNET_TEST_DRIVER");
    return name != nullptr && std::string_view(name) == "session";
  }();
  if (sessions) {
    static SessionDriver driver;
    return driver;
  }
  static ClassicDriver driver;
  return driver;
}

}  // namespace zelnet::test
