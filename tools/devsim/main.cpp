// zelnet-devsim: a device server emulator for hosts of ZelNetClient to develop and test against.
// Contract for tools that start it: the first line on stdout is "listening on ADDR:PORT" with the
// port actually bound; SIGINT or SIGTERM stop it with exit status 0.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "include/ZelNetClient.h"
#include "tools/common/AtomicFile.h"
#include "tools/devsim/Device.h"
#include "tools/devsim/DeviceOption.h"
#include "tools/devsim/Host.h"
#include "tools/devsim/Log.h"
#include "tools/devsim/MemoryFile.h"
#include "tools/devsim/Server.h"
#ifdef ZELNET_DEVSIM_WORKBENCH
#include "tools/devsim/Workbench.h"
#endif

namespace {

using namespace zelnet::devsim;

constexpr const char* DefaultSecretVariable = "ZELNET_DEVSIM_SECRET";
constexpr int ExitConfiguration = 2;
constexpr int ExitStorageLost = 3;  // a flush of the memory file failed: the emulator stopped
constexpr double MaxIdleSeconds = 86400.0 * 365;

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A numeric address as it stands; a name resolved, its first IPv4 address preferred (hosts that
// are told "localhost" mostly try IPv4 first).
std::string ListenAddress(const std::string& host, const std::string& option) {
  asio::error_code error;
  asio::ip::make_address(host, error);
  if (!error) return host;
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  const auto found = resolver.resolve(host, "", error);
  if (error || found.empty())
    throw ConfigError(option + ": cannot resolve '" + host + "' (" +
                      (error ? error.message() : std::string("no address")) +
                      "); give a numeric address such as 127.0.0.1");
  for (const auto& entry : found)
    if (entry.endpoint().address().is_v4()) return entry.endpoint().address().to_string();
  return found.begin()->endpoint().address().to_string();
}

// "ADDR:PORT", the address numeric (IPv6 in brackets) or a name.
void ParseListen(const std::string& text, ServerOptions& options,
                 const std::string& option = "--listen") {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size())
    throw ConfigError(option + " wants ADDR:PORT, got '" + text + "'");
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  const std::string port = text.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) > 65535)
    throw ConfigError(option + ": '" + port + "' is not a port number");
  options.address = ListenAddress(address, option);
  options.port = static_cast<uint16_t>(std::stoul(port));
}

// The login secret: from a file, a named variable, or ZELNET_DEVSIM_SECRET; none means every login
// is accepted. The secret itself never appears in a message.
// A secret file may hold the longest secret and a line end; one byte more is read to tell a
// longer file, never the whole of whatever the path names.
constexpr std::size_t SecretFileLimit = MaxRequestText + 2;

std::string ReadSecretFile(const std::string& file) {
  const std::string name = "--secret-file '" + file + "'";
  if (file.empty()) throw ConfigError("--secret-file: the path is empty");
  // Never opened for reading unless it is a regular file: a FIFO would hold the start up.
  zelnet::tools::ReadResult read = zelnet::tools::ReadRegularFile(file, SecretFileLimit);
  if (read.state == zelnet::tools::ReadResult::State::NotRegular) {
    std::error_code ec;
    throw ConfigError(name + (std::filesystem::is_directory(file, ec) ? ": is a folder"
                                                                      : ": not a regular file"));
  }
  if (read.state != zelnet::tools::ReadResult::State::Read)
    throw ConfigError(name + ": " + read.error);
  std::string& secret = read.bytes;
  if (secret.size() > SecretFileLimit)
    throw ConfigError(name + ": longer than a secret can be (" + std::to_string(MaxRequestText) +
                      " characters and a line end)");
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return secret;
}

std::optional<std::string> LoadSecret(const std::optional<std::string>& file,
                                      const std::string& variable) {
  std::string secret, source;
  if (file) {
    secret = ReadSecretFile(*file);
    source = "the file '" + *file + "'";
  } else if (!variable.empty()) {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) throw ConfigError("--secret-env: " + variable + " is not set");
    secret = value;
    source = "the variable " + variable;
  } else {
    const char* value = std::getenv(DefaultSecretVariable);
    if (value == nullptr || *value == '\0') return std::nullopt;
    secret = value;
    source = std::string("the variable ") + DefaultSecretVariable;
  }
  if (!Device::UsableRequestText(secret))
    throw ConfigError("the secret in " + source +
                      " cannot travel as a login text: it must have 1 to " +
                      std::to_string(MaxRequestText) +
                      " characters, none of "
                      "them a blank, ';' or zero byte, and must not begin with '\"'");
  return secret;
}

// One device behind the server, with its memory file if it has one.
struct Served {
  DeviceConfig config;
  Memory memory{};
  std::optional<MemoryFile> file;
  std::unique_ptr<Device> device;
};

// Descriptors kept free beside the connections: each event loop's own (its poller, its wake-up,
// its timer), the signals' pipe, a save's temporary file for each device (their saves run at
// once), and a reserve for the log, accepting a connection over the maximum (to close it), the
// secret and the resolver. The workbench's HTTP clients get a reserve of their own.
constexpr std::size_t DescriptorsPerLoop = 4;
constexpr std::size_t DescriptorReserve = 16;
constexpr std::size_t WorkbenchDescriptors = 64;

// Raises the descriptor limit as far as it goes and lowers the maximum number of connections to
// what then fits, saying so: a save must never fail for want of a descriptor, and a client must
// never wait unserved in the backlog because the emulator cannot accept it.
void FitConnectionsToDescriptors(ServerOptions& options, unsigned threads, std::size_t devices,
                                 bool workbench, Log& log) {
  const std::size_t limit = RaiseOpenFileLimitToHard();
  if (limit == 0) return;
  const std::size_t kept = OpenDescriptors() + DescriptorsPerLoop * threads + 2 + devices +
                           DescriptorReserve + (workbench ? WorkbenchDescriptors : 0);
  if (limit <= kept)
    throw ConfigError("the limit of open descriptors (" + std::to_string(limit) +
                      ") leaves no room for a connection; raise it (ulimit -n)");
  const std::size_t fit = limit - kept;
  if (options.maxConnections <= fit) return;
  log.Line("at most " + std::to_string(fit) + " connections at once, not " +
           std::to_string(options.maxConnections) + ": the limit of open descriptors is " +
           std::to_string(limit) + " and " + std::to_string(kept) +
           " are kept for the event loops, saves, the log and accepting");
  options.maxConnections = fit;
}

// One loop for each CPU the process may use, at most 16.
unsigned DefaultThreads() {
  const std::size_t usable = UsableCpus().size();
  const unsigned cpus =
      usable > 0 ? static_cast<unsigned>(usable) : std::thread::hardware_concurrency();
  return std::clamp(cpus, 1u, 16u);
}

// Each loop bound to a CPU of its own, spread over the usable ones, when there are two loops or
// more and no more loops than CPUs. A loop thread serves many connections in turn, and the
// scheduler remembers that: after a burst of connections it goes on placing each woken client
// away from the loop that serves it, for seconds of traffic, at a quarter of the speed. A loop
// that stays on its CPU leaves nothing to remember.
std::vector<unsigned> LoopCpus(unsigned loops) {
  const std::vector<unsigned> cpus = UsableCpus();
  std::vector<unsigned> chosen;
  if (loops < 2 || loops > cpus.size()) return chosen;
  for (std::size_t i = 0; i < loops; ++i) chosen.push_back(cpus[i * cpus.size() / loops]);
  return chosen;
}

// What the command line gives, before it is checked.
struct Settings {
  std::string listen = "127.0.0.1:" + std::to_string(ZELNET_DEFAULT_PORT);
  DeviceConfig device;
  std::string secretEnv;
  std::optional<std::string> secretFile, memoryPath;
  std::size_t maxConnections = 1024, maxPerAddress = 0;
  double idleSeconds = 120;
  unsigned maxRefusedPerAddress = 20;
  double refusedPeriodSeconds = 60;
  unsigned threads = DefaultThreads();
  bool noPinning = false;
  std::vector<std::string> faultTexts;
  std::string faultKinds;
  std::optional<uint64_t> faultSeed;
  bool verbose = false;
  std::optional<std::string> http, httpTokenEnv;
  std::vector<std::string> deviceTexts;
};

// The options and their help; values land in `s`.
void AddOptions(CLI::App& app, Settings& s) {
  app.add_option("--listen", s.listen,
                 "ADDR:PORT to listen on (an address or a name); port 0 picks a free one")
      ->capture_default_str();
  app.add_option("--name", s.device.name, "device name that a find request must give")
      ->capture_default_str();
  app.add_option("--hwid", s.device.hardwareId, "hardware identifier the device reports")
      ->capture_default_str();
  auto* env = app.add_option("--secret-env", s.secretEnv,
                             "name of the environment variable holding the login secret "
                             "(default: ZELNET_DEVSIM_SECRET)");
  app.add_option("--secret-file", s.secretFile, "file holding the login secret (one line)")
      ->excludes(env);
  app.add_option("--memory-file", s.memoryPath,
                 "file of exactly " + std::to_string(MemorySize) +
                     " bytes holding the memory (created zero-filled if missing); "
                     "every write reaches the disk before it is acknowledged");
  app.add_option(
      "--device", s.deviceTexts,
      "one more device behind the server (several allowed): "
      "name=NAME,hwid=HWID[,secret-env=VAR|secret-file=FILE][,memory-file=FILE]; "
      "--name, --hwid, --secret-env, --secret-file and --memory-file describe the first; "
      "a find request selects the device for its connection");
  app.add_option("--max-connections", s.maxConnections,
                 "connections served at once; more are closed at once")
      ->capture_default_str()
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20));
  app.add_option("--max-per-address", s.maxPerAddress,
                 "connections served at once from one address; more are closed at once "
                 "(default 0: no bound but --max-connections)")
      ->capture_default_str();
  app.add_option("--max-refused-logins", s.device.maxRefusedLogins,
                 "refused logins a connection may make; its next login is answered 4 and the "
                 "connection closed")
      ->capture_default_str()
      ->check(CLI::Range(1u, 1000000u));
  app.add_option("--max-refused-per-address", s.maxRefusedPerAddress,
                 "refused logins from one address, over all its connections, within "
                 "--refused-login-period; its logins are then answered 4 without comparison for "
                 "one period (0: no such bound)")
      ->capture_default_str()
      ->check(CLI::Range(0u, 1000000u));
  app.add_option("--refused-login-period", s.refusedPeriodSeconds,
                 "seconds over which --max-refused-per-address counts, and that its block lasts")
      ->capture_default_str();
  app.add_option("--idle-timeout", s.idleSeconds,
                 "seconds without a frame after which a connection is closed (0.001 to one year)")
      ->capture_default_str();
  app.add_option("--threads", s.threads,
                 "event loops serving the connections (default: the number of CPUs, at most 16)")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  app.add_flag("--no-pinning", s.noPinning,
               "let the system place the event loops (by default each is bound to a CPU of its "
               "own when there are no more loops than CPUs)");
  app.add_option("--fault", s.faultTexts,
                 "inject a fault into replies (several allowed): delay:MS[~JITTER], drop:P, "
                 "close:P, split:MS, garble:P, duplicate:P");
  app.add_option("--fault-on", s.faultKinds,
                 "comma list of the request kinds faults apply to: " + FaultKindNames() +
                     " (default: all of them; never the keep-alive)");
  app.add_option("--fault-seed", s.faultSeed, "seed for repeatable fault choices");
  app.add_flag("--verbose", s.verbose,
               "one line on stderr per request (kind and status) and per injected fault");
#ifdef ZELNET_DEVSIM_WORKBENCH
  app.add_option("--http", s.http,
                 "ADDR:PORT for the web workbench: a live page, a JSON API and /metrics (off by "
                 "default; port 0 picks a free one; an address other than loopback needs "
                 "--http-token-env)");
  app.add_option("--http-token-env", s.httpTokenEnv,
                 "environment variable holding the token that changes through --http need "
                 "(default: a fresh one, printed at start)");
#endif
}

// The server's options from the command line's, checked; ConfigError names what is wrong.
ServerOptions CheckedServerOptions(const Settings& s) {
  ServerOptions options;
  ParseListen(s.listen, options);
  options.maxConnections = s.maxConnections;
  options.maxPerAddress = s.maxPerAddress;
  options.maxRefusedPerAddress = s.maxRefusedPerAddress;
  if (!std::isfinite(s.refusedPeriodSeconds) ||
      !(s.refusedPeriodSeconds >= 0.001 && s.refusedPeriodSeconds <= 86400))
    throw ConfigError("--refused-login-period: wants seconds from 0.001 to 86400");
  options.refusedLoginPeriod =
      std::chrono::milliseconds(static_cast<long long>(std::ceil(s.refusedPeriodSeconds * 1000)));
  // Checked here, not by a range: NaN passes every comparison.
  if (!std::isfinite(s.idleSeconds) ||
      !(s.idleSeconds >= 0.001 && s.idleSeconds <= MaxIdleSeconds)) {
    char given[32];
    std::snprintf(given, sizeof given, "%g", s.idleSeconds);
    throw ConfigError("--idle-timeout: wants seconds from 0.001 to " +
                      std::to_string(static_cast<long long>(MaxIdleSeconds)) + ", got " + given);
  }
  options.idleTimeout =
      std::chrono::milliseconds(static_cast<long long>(std::ceil(s.idleSeconds * 1000)));
  options.verbose = s.verbose;
  options.threads = s.threads;
  if (!s.noPinning) options.loopCpus = LoopCpus(s.threads);
  try {
    for (const std::string& text : s.faultTexts) ParseFault(text, options.faults);
    if (!s.faultKinds.empty()) ParseFaultKinds(s.faultKinds, options.faults);
  } catch (const FaultSyntaxError& e) {
    throw ConfigError(e.what());
  }
  options.faults.seed = s.faultSeed;
  return options;
}

using DeviceSetups = std::vector<std::pair<std::string, DeviceSetup>>;

// The devices from the command line, checked, each with the words that begin its messages.
DeviceSetups CheckedDeviceSetups(const Settings& s) {
  // The first device from --name and its kin, then one a --device; messages name the option.
  DeviceSetups setups{{"", DeviceSetup{s.device.name, s.device.hardwareId, s.secretEnv,
                                       s.secretFile, s.memoryPath}}};
  for (const std::string& text : s.deviceTexts) {
    try {
      DeviceSetup setup = ParseDeviceOption(text);
      setups.emplace_back("--device " + setup.name + ": ", std::move(setup));
    } catch (const std::invalid_argument& e) {
      throw ConfigError(e.what());
    }
  }
  for (std::size_t i = 0; i < setups.size(); ++i) {
    const auto& [option, setup] = setups[i];
    if (!Device::UsableRequestText(setup.name))
      throw ConfigError(option + (option.empty() ? "--name" : "name") + ": 1 to " +
                        std::to_string(MaxRequestText) +
                        " characters, no blank, ';' or zero byte, no leading '\"'");
    if (!Device::UsableHardwareId(setup.hardwareId))
      throw ConfigError(option + (option.empty() ? "--hwid" : "hwid") + ": 1 to " +
                        std::to_string(MaxHardwareId) +
                        " characters, no blank, ';' or zero byte, no leading '\"'");
    for (std::size_t j = 0; j < i; ++j) {
      if (setups[j].second.name == setup.name)
        throw ConfigError(option + "a device of that name is given before");
      const auto real = [](const std::string& path) {
        std::error_code ec;
        return std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
      };
      if (setup.memoryPath && setups[j].second.memoryPath &&
          real(*setup.memoryPath) == real(*setups[j].second.memoryPath))
        throw ConfigError(option + "memory-file '" + *setup.memoryPath +
                          "' is the memory file of the device " + setups[j].second.name +
                          " too: each device needs its own");
    }
  }
  return setups;
}

// The line at exit: what was served, and with a memory file what became of the writes.
void LogStopped(Log& log, const ServerStats& stats, bool memoryFiles) {
  log.Line("stopped after " + std::to_string(stats.accepted) + " connections, " +
           std::to_string(stats.requests) + " requests, " + std::to_string(stats.badInput) +
           " bad input, " + std::to_string(stats.refused) + " refused over the maximum, " +
           std::to_string(stats.refusedPerAddress) + " refused over the maximum per address, " +
           std::to_string(stats.loginLimitClosed) + " closed after refused logins, " +
           std::to_string(stats.loginBudgetsUsed) + " login budgets of an address used up, " +
           std::to_string(stats.idleClosed) + " closed idle" +
           (memoryFiles ? "; " + std::to_string(stats.writesSaved) + " writes saved in " +
                              std::to_string(stats.commits) + " commits, " +
                              std::to_string(stats.writesRefused) + " refused, " +
                              std::to_string(stats.writesUnanswered) + " unanswered, " +
                              std::to_string(stats.failedSaves) + " failed saves"
                        : std::string()));
}

int Serve(int argc, char** argv) {
  CLI::App app{
      "zelnet-devsim: emulates the device server that ZelNetClient talks to (one device, " +
      std::to_string(MemorySize) + " bytes of memory)"};
  app.set_version_flag("--version", std::string("zelnet-devsim ") + ZELNET_VERSION);
  Settings s;
  AddOptions(app, s);
  CLI11_PARSE(app, argc, argv);

  try {
    ServerOptions options = CheckedServerOptions(s);
    const DeviceSetups setups = CheckedDeviceSetups(s);

    // From here on every line goes through the log, so that serving never waits on stderr.
    const auto log = std::make_shared<Log>(2, 1024, s.verbose);
    options.log = log;
#ifdef ZELNET_DEVSIM_WORKBENCH
    std::shared_ptr<Workbench> workbench;
#endif
    std::vector<std::unique_ptr<Served>> served;  // where the saves find them: never moved
    std::vector<std::size_t> anyLogin;
    for (std::size_t i = 0; i < setups.size(); ++i) {
      const auto& [option, setup] = setups[i];
      auto& one = *served.emplace_back(std::make_unique<Served>());
      one.config.name = setup.name;
      one.config.hardwareId = setup.hardwareId;
      one.config.maxRefusedLogins = s.device.maxRefusedLogins;
      try {
        one.config.secret = LoadSecret(setup.secretFile, setup.secretEnv);
      } catch (const ConfigError& e) {
        throw ConfigError(option + e.what());
      }
      if (!one.config.secret) anyLogin.push_back(i);
      if (setup.memoryPath) {
        one.file.emplace(*setup.memoryPath, one.memory);
        one.config.persist = [&, log, i](const Memory& contents) {
          [[maybe_unused]] const auto began = std::chrono::steady_clock::now();
          const SaveResult result = one.file->Save(contents);
          const bool saved = result == SaveResult::Saved;
#ifdef ZELNET_DEVSIM_WORKBENCH
          if (workbench) workbench->Saved(i, saved, std::chrono::steady_clock::now() - began);
#endif
          if (result == SaveResult::Refused)
            log->Line("write refused, memory file not saved: " + one.file->LastError());
          else if (!saved)
            log->Line("memory file: " + one.file->LastError());
          return result;
        };
      }
    }

    FitConnectionsToDescriptors(options, s.threads, served.size(), s.http.has_value(), *log);
    std::vector<Device*> devices;
#ifdef ZELNET_DEVSIM_WORKBENCH
    std::vector<WorkbenchDevice> shown;
#endif
    for (const auto& one : served) {
#ifdef ZELNET_DEVSIM_WORKBENCH
      shown.push_back(
          {one->config.name, one->config.hardwareId, one->config.secret.has_value(), nullptr});
#endif
      one->device = std::make_unique<Device>(one->config, one->memory);
      devices.push_back(one->device.get());
#ifdef ZELNET_DEVSIM_WORKBENCH
      shown.back().device = one->device.get();
#endif
    }
    std::optional<Server> listening;
#ifdef ZELNET_DEVSIM_WORKBENCH
    if (s.http) {
      ServerOptions bound;
      ParseListen(*s.http, bound, "--http");
      WorkbenchOptions web{bound.address, bound.port, std::nullopt, log,
                           [&listening] { listening->RequestStop(); }};
      if (s.httpTokenEnv) {
        const char* value = std::getenv(s.httpTokenEnv->c_str());
        if (value == nullptr)
          throw ConfigError("--http-token-env: " + *s.httpTokenEnv + " is not set");
        web.token = value;
      }
      options.liveFaults = std::make_shared<LiveFaults>(options.faults);
      try {
        workbench = std::make_shared<Workbench>(shown, options.liveFaults, web);
      } catch (const std::runtime_error& e) {
        throw ConfigError(e.what());
      }
      options.observer = workbench;
    }
#endif
    try {
      listening.emplace(devices, options);
    } catch (const std::system_error& e) {
      throw ConfigError("cannot listen on " + s.listen + ": " + e.what());
    }
    Server& server = *listening;
    server.StopOnSignals();
    for (const std::size_t i : anyLogin)
      log->Line((served.size() > 1 ? "device " + served[i]->config.name + ": " : std::string()) +
                "no login secret set (" + DefaultSecretVariable +
                (i > 0 ? ", secret-env or secret-file" : ", --secret-env or --secret-file") +
                "): every login is accepted");
    const std::string address = server.Address();
    const bool v6 = address.find(':') != std::string::npos;
    std::cout << "listening on " << (v6 ? "[" + address + "]" : address) << ":" << server.Port()
              << std::endl;
#ifdef ZELNET_DEVSIM_WORKBENCH
    if (workbench) {
      std::cout << "http listening on " << workbench->Endpoint() << std::endl;
      if (!s.httpTokenEnv) std::cout << "http token " << workbench->Token() << std::endl;
      workbench->Start();
    }
#endif
    server.Run();
#ifdef ZELNET_DEVSIM_WORKBENCH
    if (workbench) workbench->Stop();
#endif

    LogStopped(*log, server.Stats(), std::any_of(served.begin(), served.end(), [](const auto& one) {
      return one->file.has_value();
    }));
    listening.reset();
    log->Close();
    const bool lost = std::any_of(served.begin(), served.end(),
                                  [](const auto& one) { return one->device->DurabilityLost(); });
    return lost ? ExitStorageLost : 0;
  } catch (const ConfigError& e) {
    std::cerr << "zelnet-devsim: " << e.what() << std::endl;
  } catch (const MemoryFileError& e) {
    std::cerr << "zelnet-devsim: " << e.what() << std::endl;
  }
  return ExitConfiguration;
}

}  // namespace

int main(int argc, char** argv) {
  UsePlainLineEnds();
  IgnoreBrokenPipe();
  return Serve(argc, argv);
}
