// `zelnet demo`: the whole session a host goes through, against a freshly started emulator.
#include <filesystem>
#include <ostream>
#include <random>

#include "tools/cli/Commands.h"
#include "tools/cli/Decode.h"
#include "tools/cli/Device.h"
#include "tools/cli/Platform.h"
#include "tools/cli/Text.h"

namespace zelnet::cli {

namespace {

constexpr char EmulatorName[] = "zelnet-devsim";
constexpr char SecretVariable[] = "ZELNET_DEVSIM_SECRET";
constexpr char DeviceName[] = "demo-device";
constexpr char DeviceHardwareId[] = "ZN-DEMO-0001";
constexpr int StartupWaitMs = 10000;
constexpr char Greeting[] = "Hello from the zelnet demo!";

std::string LocateEmulator(const std::string& given) {
  if (!given.empty()) return given;
  const std::string directory = platform::ExecutableDirectory();
  if (!directory.empty()) {
    const auto beside = std::filesystem::path(directory) /
                        (std::string(EmulatorName) + platform::ExecutableSuffix());
    std::error_code error;
    if (std::filesystem::exists(beside, error)) return beside.string();
  }
  return EmulatorName;
}

// Fresh for every demo, so nothing depends on a secret written down anywhere.
std::string RandomSecret() {
  std::random_device random;
  std::vector<uint8_t> bytes(16);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random() & 0xFF);
  return HexText(bytes);
}

class Session {
 public:
  Session(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  // Prints the step's line (failures on `err`); `detail` follows the line of a success.
  bool Show(const Step& step, const std::string& detail = "") {
    if (step.Ok()) {
      out_ << ResultLine(step.operation, step.result) << detail << '\n';
    } else {
      err_ << ResultLine(step.operation, step.result) << '\n';
    }
    return step.Ok();
  }

  bool Run(int port, const std::string& secret) {
    if (!Show(Connect("127.0.0.1", port))) return false;
    const bool ok = Requests(secret);
    Show(Disconnect());
    return ok;
  }

 private:
  bool Requests(const std::string& secret) {
    if (!Show(Find(DeviceName)) || !Show(Login(secret))) return false;
    std::string id;
    const Step hwid = HardwareId(id);
    if (!Show(hwid, " (" + Printable(id) + ")")) return false;

    const std::vector<uint8_t> greeting(Greeting, Greeting + sizeof Greeting - 1);
    if (!Show(Write(0, greeting), " (\"" + std::string(Greeting) + "\")")) return false;
    std::vector<uint8_t> back;
    const Step read = Read(0, static_cast<int>(greeting.size()), back);
    if (read.Ok() && back != greeting) {
      err_ << read.operation << ": result 0, but the bytes differ from those written\n";
      return false;
    }
    if (!Show(read, ", the bytes written came back")) return false;

    std::vector<uint8_t> memory;
    Step dump = Read(0, MemorySize, memory);
    if (dump.Ok())
      dump.operation = "dump " + RangeText(0, MemorySize) + " (" +
                       std::to_string(MemorySize / MaxPiece) + " reads of " +
                       std::to_string(MaxPiece) + ")";
    if (!Show(dump)) return false;
    out_ << HexDump(memory, 0, true);
    return Show(Logout());
  }

  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace

int RunDemo(const std::string& emulator, std::ostream& out, std::ostream& err) {
  // The emulator writes to the same standard error: each line goes out as it is made, so a
  // redirected demo keeps its lines in order with the emulator's and with `err`.
  out.setf(std::ios::unitbuf);
  const std::string program = LocateEmulator(emulator);
  const std::string secret = RandomSecret();
  const std::vector<std::string> arguments{"--listen", "127.0.0.1:0", "--name",
                                           DeviceName, "--hwid",      DeviceHardwareId};
  out << "demo: starting " << program;
  for (const std::string& a : arguments) out << ' ' << a;
  out << " (a fresh login secret in " << SecretVariable << ")\n";

  std::string error;
  const auto child =
      platform::ChildProcess::Start(program, arguments, {{SecretVariable, secret}}, error);
  if (!child) {
    err << "demo: cannot start the emulator " << program << ": " << error
        << " (give its path with --devsim)\n";
    return ExitFailed;
  }
  const std::optional<std::string> first = child->ReadLine(StartupWaitMs);
  const int port = first ? ListeningPort(*first) : -1;
  if (port < 0) {
    err << "demo: the emulator did not report its port: "
        << (first ? "its first line was '" + *first + "'"
                  : "no line within " + std::to_string(StartupWaitMs / 1000) + " s")
        << '\n';
    const std::string stopped = child->Stop();
    out << "demo: emulator " << stopped << '\n';
    return ExitFailed;
  }
  out << "demo: emulator listening on 127.0.0.1:" << port << '\n';

  Session session(out, err);
  const bool ok = session.Run(port, secret);
  const std::string stopped = child->Stop();  // before the line: the emulator's own comes first
  out << "demo: emulator stopped: " << stopped << '\n';
  if (!ok) {
    err << "demo: a step failed\n";
    return ExitFailed;
  }
  out << "demo: every step succeeded\n";
  return ExitOk;
}

}  // namespace zelnet::cli
