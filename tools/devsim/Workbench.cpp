#include "tools/devsim/Workbench.h"

#include <openssl/rand.h>
#include <time.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tools/devsim/WebAssets.h"
#include "transport/AES.h"
#include "transport/Kinds.h"

// After the project's headers: it defines macros of its own.
#include <httplib.h>

namespace zelnet::devsim {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::system_clock;

// Events kept for streams that fall behind and for a page that opens its stream after reading
// the state; a stream further behind is told how many it lost.
constexpr std::size_t MaxEvents = 4096;
// Events one stream sends in one piece.
constexpr std::size_t EventsPerPiece = 512;
// Seconds of request rates the page's chart shows.
constexpr std::size_t RateSeconds = 300;
// A stream with nothing to send says so this often, so that a proxy or a browser keeps it.
constexpr auto StreamIdle = std::chrono::seconds(15);
// Upper bounds of the save-duration histogram, in seconds.
constexpr double SaveBuckets[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                  0.05,   0.1,   0.25,   0.5,   1,    2.5};
constexpr std::size_t SaveBucketCount = sizeof SaveBuckets / sizeof SaveBuckets[0];
constexpr std::size_t MaxBody = 64 * 1024;
constexpr std::size_t HttpThreads = 16;

// The faults FaultDraw tells apart, in the order of its Describe().
constexpr const char* FaultNames[] = {"close", "drop", "garble", "duplicate", "delay", "split"};
constexpr std::size_t FaultNameCount = sizeof FaultNames / sizeof FaultNames[0];

std::string Hex(const uint8_t* data, std::size_t size) {
  std::string text;
  AppendHex(text, data, size);
  return text;
}

std::string FreshToken() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("--http: no random bytes for the token");
  return Hex(bytes, sizeof bytes);
}

bool UsableToken(const std::string& token) {
  if (token.size() < 16 || token.size() > 256) return false;
  for (const char c : token)
    if (c <= ' ' || c > '~') return false;
  return true;
}

Json RulesJson(const std::vector<FaultRule>& rules) {
  Json list = Json::array();
  for (const FaultRule& rule : rules) {
    Json on = Json::array();
    for (std::size_t k = 0; k < KindCount; ++k)
      if (rule.kinds & FaultOptions::Bit(static_cast<Kind>(k)))
        on.push_back(KindName(static_cast<Kind>(k)));
    list.push_back({{"fault", rule.fault}, {"on", on}});
  }
  return list;
}

// A label value of the metrics text: backslash, quote and line end escaped.
std::string Label(std::string_view value) {
  std::string text;
  for (const char c : value) {
    if (c == '\\' || c == '"')
      text += {'\\', c};
    else if (c == '\n')
      text += "\\n";
    else
      text += c;
  }
  return text;
}

// "HOST:PORT" split; a Host without a port means 80. False when it does not read.
bool SplitHost(const std::string& text, std::string& host, uint16_t& port) {
  std::string portText;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) return false;
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return false;
      portText = text.substr(close + 2);
    }
  } else {
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (portText.empty()) {
    port = 80;
    return !host.empty() && text.find(':') == std::string::npos;
  }
  if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const unsigned long value = std::stoul(portText);
  if (value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return !host.empty();
}

}  // namespace

bool HostAllowed(const std::string& header, const std::string& boundAddress, uint16_t port) {
  std::string host;
  uint16_t given = 0;
  if (!SplitHost(header, host, given) || given != port) return false;
  asio::error_code ec;
  const asio::ip::address bound = asio::ip::make_address(boundAddress, ec);
  if (ec) return false;
  if (host == "localhost") return bound.is_loopback();
  const asio::ip::address named = asio::ip::make_address(host, ec);
  if (ec) return false;  // a name: a rebound one, for all this server knows
  if (bound.is_unspecified()) return true;
  if (named == bound) return true;
  return bound.is_loopback() && named.is_loopback();
}

bool OriginAllowed(const std::string& origin, const std::string& host) {
  return origin.empty() || origin == "http://" + host;
}

struct Workbench::Impl {
  struct ConnectionView {
    std::string peer, since;
    std::size_t device = 0;
    bool loggedIn = false;
    std::array<uint64_t, KindCount> requests{};
    std::optional<std::tuple<Kind, int32_t, Clock::time_point>> last;
    uint64_t faults = 0;
  };
  // Requests, writes and faults come from the serving loops: they are kept as they came and put
  // into words by the stream that sends them, off the loops and outside the lock. The rest come
  // with their JSON made.
  struct Event {
    uint64_t seq = 0;
    const char* type = "";
    std::string data;
    uint64_t conn = 0;
    std::size_t device = 0;
    Kind kind = Kind::Unknown;
    int32_t status = 0;
    bool loggedIn = false;
    Clock::time_point at;
    PendingWrite write;
    FaultDraw draw;
  };
  struct SaveStats {
    uint64_t saves = 0, failures = 0;
    std::array<uint64_t, SaveBucketCount> buckets{};
    double seconds = 0;
  };

  Impl(std::vector<WorkbenchDevice> served, std::shared_ptr<LiveFaults> live,
       WorkbenchOptions chosen)
      : devices(std::move(served)),
        faults(std::move(live)),
        options(std::move(chosen)),
        saves(devices.size()) {}

  // --- what the server reports --------------------------------------------------------------
  // Queues an event for the streams; the lock is held. Streams that wait are woken once, not for
  // every event, so that a busy server does not pay a wake-up a request.
  void Push(Event event) {
    event.seq = nextSeq;
    events[nextSeq++ % MaxEvents] = std::move(event);
    if (streamsWaiting) {
      streamsWaiting = false;
      changed.notify_all();
    }
  }
  void Push(const char* type, Json data) {
    Event event;
    event.type = type;
    data["seq"] = nextSeq;
    event.data = data.dump();
    Push(std::move(event));
  }

  // The JSON of an event.
  std::string Data(const Event& e) const {
    if (!e.data.empty()) return e.data;
    Json data = {{"seq", e.seq}, {"conn", e.conn}, {"at", IsoTime(e.at)}};
    if (e.type == std::string_view("fault")) {
      data["kind"] = KindName(e.kind);
      data["fault"] = e.draw.Describe();
      return data.dump();
    }
    data["device"] = DeviceName(e.device);
    if (e.type == std::string_view("write")) {
      data["address"] = e.write.address;
      data["length"] = e.write.length;
      data["hex"] = Hex(e.write.data.data(), e.write.length);
    } else {
      data["kind"] = KindName(e.kind);
      data["status"] = e.status;
      data["logged_in"] = e.loggedIn;
    }
    return data.dump();
  }

  std::string DeviceName(std::size_t device) const {
    return device < devices.size() ? devices[device].name : std::string("?");
  }

  // --- the API ------------------------------------------------------------------------------
  static void Error(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(Json{{"error", message}}.dump() + "\n", "application/json");
  }
  static void Reply(httplib::Response& res, const Json& body) {
    res.set_content(body.dump() + "\n", "application/json");
  }

  // Refuses, and returns true, a request from elsewhere or a change without the token.
  bool Refuse(const httplib::Request& req, httplib::Response& res) const {
    const std::string host = req.get_header_value("Host");
    if (!HostAllowed(host, boundAddress, port)) {
      Error(res, 403, "the Host header does not name this server");
      return true;
    }
    if (!OriginAllowed(req.get_header_value("Origin"), host)) {
      Error(res, 403, "a request from another origin");
      return true;
    }
    if (req.method == "GET" || req.method == "HEAD") return false;
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
      Error(res, 403, "a request from another site");
      return true;
    }
    const std::string authorization = req.get_header_value("Authorization");
    constexpr std::string_view Bearer = "Bearer ";
    if (authorization.compare(0, Bearer.size(), Bearer) != 0 ||
        !ConstantTimeEquals(std::string_view(authorization).substr(Bearer.size()), token)) {
      Error(res, 403, "a change needs the token (Authorization: Bearer TOKEN)");
      return true;
    }
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      Error(res, 415, "a change is sent as application/json");
      return true;
    }
    return false;
  }

  std::optional<std::size_t> FindDevice(const std::string& name) const {
    for (std::size_t i = 0; i < devices.size(); ++i)
      if (devices[i].name == name) return i;
    return std::nullopt;
  }

  Json State() const {
    Json state;
    {
      std::lock_guard guard(lock);
      // Events from this one on are not yet in what follows, or are again: a page that applies
      // them on top of the state ends where the server is.
      state["seq"] = nextSeq;
      Json connectionList = Json::array();
      for (const auto& [id, view] : connections) {
        Json byKind = Json::object();
        for (std::size_t k = 0; k < KindCount; ++k)
          if (view.requests[k]) byKind[KindName(static_cast<Kind>(k))] = view.requests[k];
        Json c = {{"id", id},
                  {"peer", view.peer},
                  {"since", view.since},
                  {"device", DeviceName(view.device)},
                  {"logged_in", view.loggedIn},
                  {"requests", byKind},
                  {"faults_drawn", view.faults}};
        if (view.last)
          c["last_request"] = {{"kind", KindName(std::get<0>(*view.last))},
                               {"status", std::get<1>(*view.last)},
                               {"at", IsoTime(std::get<2>(*view.last))}};
        connectionList.push_back(std::move(c));
      }
      state["connections"] = std::move(connectionList);
      state["rate"] = rate;
      state["requests"] = totalRequests;
    }
    Json deviceList = Json::array();
    for (const WorkbenchDevice& d : devices) {
      const Memory memory = d.device->Contents();
      deviceList.push_back({{"name", d.name},
                            {"hwid", d.hardwareId},
                            {"login", d.secret ? "secret" : "any"},
                            {"memory", Hex(memory.data(), memory.size())}});
    }
    state["devices"] = std::move(deviceList);
    state["faults"] = RulesJson(faults->Rules());
    // The words the page shows, from the one list of each.
    Json kinds = Json::array();
    for (std::size_t k = 0; k < KindCount; ++k)
      if (FaultOptions::DefaultKinds() & FaultOptions::Bit(static_cast<Kind>(k)))
        kinds.push_back(KindName(static_cast<Kind>(k)));
    state["fault_kinds"] = std::move(kinds);
    Json statuses = Json::object();
#define ZELNET_STATUS_TEXT(Name, value, text) statuses[#value] = text;
    ZELNET_DEVICE_STATUSES(ZELNET_STATUS_TEXT)
#undef ZELNET_STATUS_TEXT
    statuses[std::to_string(ConnectAccepted)] = "connected";
    state["statuses"] = std::move(statuses);
    return state;
  }

  void WriteMemory(std::size_t device, const Json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("address") || !body.contains("hex") ||
        !body["address"].is_number_integer() || !body["hex"].is_string())
      return Error(res, 400, R"(wants {"address": A, "hex": "..."})");
    const auto address = body["address"].get<int64_t>();
    const auto hex = body["hex"].get<std::string>();
    if (hex.empty() || hex.size() % 2 != 0 ||
        hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return Error(res, 422, "hex: wants an even number of hexadecimal digits, at least two");
    const auto length = static_cast<int64_t>(hex.size() / 2);
    if (address < 0 || address + length > static_cast<int64_t>(MemorySize))
      return Error(res, 422,
                   "the range " + std::to_string(address) + ".." +
                       std::to_string(address + length - 1) + " is outside the " +
                       std::to_string(MemorySize) + " bytes of memory");
    // In pieces a network write could carry, saved as one group: all of them or none.
    std::vector<PendingWrite> pieces;
    for (int64_t at = 0; at < length; at += static_cast<int64_t>(MaxPiece)) {
      PendingWrite piece;
      piece.address = static_cast<uint16_t>(address + at);
      piece.length = static_cast<uint8_t>(std::min<int64_t>(MaxPiece, length - at));
      HexPairsToBytes(std::string_view(hex).substr(static_cast<std::size_t>(2 * at)), piece.length,
                      piece.data.data());
      pieces.push_back(piece);
    }
    const int32_t status = devices[device].device->Commit(pieces);
    if (status == NoAnswer) {
      // In the file and in memory, but not known to be on disk: shown, not acknowledged.
      for (const PendingWrite& piece : pieces) Record(0, device, piece);
      if (options.log)
        options.log->Line(
            "memory file: a flush to disk failed, so what is on disk is no longer "
            "known; no write is acknowledged from now on and the emulator stops");
      if (options.durabilityLost) options.durabilityLost();
      return Error(res, 503,
                   "not confirmed: a flush of the memory file failed; the emulator stops");
    }
    if (status != StatusOk)
      return Error(res, 503, "not saved: the memory file could not be replaced; memory unchanged");
    for (const PendingWrite& piece : pieces) Record(0, device, piece);
    Reply(res, {{"address", address}, {"length", length}});
  }

  void Record(uint64_t connection, std::size_t device, const PendingWrite& write) {
    Event event;
    event.type = "write";
    event.conn = connection;
    event.device = device;
    event.write = write;
    event.at = Clock::now();
    std::lock_guard guard(lock);
    Push(std::move(event));
  }

  void PutFaults(const Json& body, httplib::Response& res) {
    if (!body.is_object() || !body.contains("faults") || !body["faults"].is_array())
      return Error(res, 400, R"(wants {"faults": [{"fault": "garble:0.5", "on": ["hwid"]}]})");
    std::vector<FaultRule> rules;
    try {
      for (const Json& item : body["faults"]) {
        if (!item.is_object() || !item.contains("fault") || !item["fault"].is_string())
          return Error(res, 400, R"(each fault wants {"fault": "KIND:VALUE", "on": [...]})");
        FaultRule rule{item["fault"].get<std::string>(), FaultOptions::DefaultKinds()};
        if (item.contains("on")) {
          if (!item["on"].is_array() || item["on"].empty())
            return Error(res, 400, "\"on\" wants a list of request kinds");
          std::string list;
          for (const Json& kind : item["on"]) {
            if (!kind.is_string()) return Error(res, 400, "\"on\" wants a list of request kinds");
            list += (list.empty() ? "" : ",") + kind.get<std::string>();
          }
          FaultOptions parsed;
          ParseFaultKinds(list, parsed);
          rule.kinds = parsed.kinds;
        }
        rules.push_back(std::move(rule));
      }
      faults->Replace(rules);
    } catch (const FaultSyntaxError& e) {
      return Error(res, 422, e.what());
    }
    const Json list = RulesJson(faults->Rules());
    {
      std::lock_guard guard(lock);
      Push("faults", {{"faults", list}});
    }
    Reply(res, {{"faults", list}});
  }

  std::string Metrics() const {
    std::string out;
    std::lock_guard guard(lock);
    out +=
        "# HELP zelnet_devsim_requests_total Requests answered, by device, kind and status.\n"
        "# TYPE zelnet_devsim_requests_total counter\n";
    for (std::size_t d = 0; d < requests.size(); ++d)
      for (std::size_t k = 0; k < KindCount; ++k)
        for (std::size_t status = 0; status < StatusSlots; ++status)
          if (const uint64_t count = requests[d][k][status])
            out += "zelnet_devsim_requests_total{device=\"" + Label(devices[d].name) +
                   "\",kind=\"" + KindName(static_cast<Kind>(k)) + "\",status=\"" +
                   std::to_string(status) + "\"} " + std::to_string(count) + "\n";
    out +=
        "# HELP zelnet_devsim_connections_open Connections open now.\n"
        "# TYPE zelnet_devsim_connections_open gauge\n"
        "zelnet_devsim_connections_open " +
        std::to_string(connections.size()) + "\n";
    out +=
        "# HELP zelnet_devsim_faults_total Faults drawn into replies, by fault.\n"
        "# TYPE zelnet_devsim_faults_total counter\n";
    for (std::size_t f = 0; f < FaultNameCount; ++f)
      out += std::string("zelnet_devsim_faults_total{fault=\"") + FaultNames[f] + "\"} " +
             std::to_string(faultCounts[f]) + "\n";
    // A counter with one value a device.
    const auto perDevice = [&](const std::string& name, const char* help, auto value) {
      out += "# HELP " + name + " " + help + "\n# TYPE " + name + " counter\n";
      for (std::size_t d = 0; d < devices.size(); ++d)
        out += name + "{device=\"" + Label(devices[d].name) + "\"} " +
               std::to_string(value(saves[d])) + "\n";
    };
    perDevice("zelnet_devsim_saves_total", "Saves of a memory file that succeeded.",
              [](const SaveStats& s) { return s.saves; });
    perDevice("zelnet_devsim_save_failures_total", "Saves of a memory file that failed.",
              [](const SaveStats& s) { return s.failures; });
    out +=
        "# HELP zelnet_devsim_save_duration_seconds Time a save of a memory file took.\n"
        "# TYPE zelnet_devsim_save_duration_seconds histogram\n";
    for (std::size_t d = 0; d < devices.size(); ++d) {
      const std::string device = "device=\"" + Label(devices[d].name) + "\"";
      uint64_t cumulative = 0;
      for (std::size_t b = 0; b < SaveBucketCount; ++b) {
        cumulative += saves[d].buckets[b];
        char le[32];
        std::snprintf(le, sizeof le, "%g", SaveBuckets[b]);
        out += "zelnet_devsim_save_duration_seconds_bucket{" + device + ",le=\"" + le + "\"} " +
               std::to_string(cumulative) + "\n";
      }
      const uint64_t count = saves[d].saves + saves[d].failures;
      char sum[64];
      std::snprintf(sum, sizeof sum, "%.9f", saves[d].seconds);
      out += "zelnet_devsim_save_duration_seconds_bucket{" + device + ",le=\"+Inf\"} " +
             std::to_string(count) + "\n";
      out += "zelnet_devsim_save_duration_seconds_sum{" + device + "} " + sum + "\n";
      out += "zelnet_devsim_save_duration_seconds_count{" + device + "} " + std::to_string(count) +
             "\n";
    }
    return out;
  }

  // One piece of an event stream: the events from `next` on, waiting for some when there are
  // none yet. False once the workbench stops or the browser went away.
  bool Stream(uint64_t& next, httplib::DataSink& sink) {
    std::string out;
    std::vector<Event> taken;
    {
      std::unique_lock guard(lock);
      const auto ready = [&] { return stopping || nextSeq > next; };
      if (!ready()) {
        streamsWaiting = true;
        changed.wait_for(guard, StreamIdle, ready);
      }
      if (stopping) return false;
      const uint64_t oldest = nextSeq > MaxEvents ? nextSeq - MaxEvents : 1;
      if (next < oldest) {
        out += "event: lost\ndata: {\"count\":" + std::to_string(oldest - next) + "}\n\n";
        next = oldest;
      }
      for (; next < nextSeq && taken.size() < EventsPerPiece; ++next)
        taken.push_back(events[next % MaxEvents]);
    }
    for (const Event& e : taken)
      out += "id: " + std::to_string(e.seq) + "\nevent: " + e.type + "\ndata: " + Data(e) + "\n\n";
    if (out.empty()) out = ": idle\n\n";
    return sink.write(out.data(), out.size());
  }

  void Tick() {
    std::unique_lock guard(lock);
    while (!stopping) {
      tickWake.wait_for(guard, std::chrono::seconds(1));
      if (stopping) break;
      const uint64_t count = totalRequests - lastTickTotal;
      lastTickTotal = totalRequests;
      rate.push_back(count);
      if (rate.size() > RateSeconds) rate.pop_front();
      Push("tick", {{"requests", count}, {"total", totalRequests}});
    }
  }

  void Routes();

  const std::vector<WorkbenchDevice> devices;
  const std::shared_ptr<LiveFaults> faults;
  const WorkbenchOptions options;
  std::string token;
  bool pageCarriesToken = false;
  std::string boundAddress;
  uint16_t port = 0;
  httplib::Server http;
  std::thread serving, ticking;

  mutable std::mutex lock;  // guards everything below
  std::condition_variable changed, tickWake;
  bool stopping = false;
  bool streamsWaiting = false;  // a stream waits for the next event
  std::map<uint64_t, ConnectionView> connections;
  std::vector<Event> events = std::vector<Event>(MaxEvents);  // event `seq` at seq % MaxEvents
  uint64_t nextSeq = 1;
  // By device, kind and status (every status the server sends is below StatusSlots).
  static constexpr std::size_t StatusSlots = 16;
  std::vector<std::array<std::array<uint64_t, StatusSlots>, KindCount>> requests =
      std::vector<std::array<std::array<uint64_t, StatusSlots>, KindCount>>(devices.size());
  std::array<uint64_t, FaultNameCount> faultCounts{};
  std::vector<SaveStats> saves;
  uint64_t totalRequests = 0, lastTickTotal = 0;
  std::deque<uint64_t> rate;
};

void Workbench::Impl::Routes() {
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return Refuse(req, res) ? httplib::Server::HandlerResponse::Handled
                            : httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Error(res, res.status,
              res.status == 404   ? "no such resource"
              : res.status == 405 ? "method not allowed"
              : res.status == 413 ? "request body too large"
                                  : "request refused");
        return httplib::Server::HandlerResponse::Handled;
      }));
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                std::exception_ptr) { Error(res, 500, "internal error"); });
  // What the browser may do with what it gets: nothing from elsewhere, not framed, not sniffed.
  http.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
       "form-action 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
  });

  for (const web::Asset& asset : web::Assets()) {
    const std::string path =
        asset.path == std::string_view("index.html") ? "/" : "/" + std::string(asset.path);
    http.Get(path, [this, &asset](const httplib::Request&, httplib::Response& res) {
      std::string body(asset.text);
      if (asset.path == std::string("index.html")) {
        const auto at = body.find("@TOKEN@");
        if (at != std::string::npos) body.replace(at, 7, pageCarriesToken ? token : "");
      }
      res.set_content(body, asset.type);
    });
  }
  http.Get("/api/state",
           [this](const httplib::Request&, httplib::Response& res) { Reply(res, State()); });
  http.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
    uint64_t from = 0;
    {
      std::lock_guard guard(lock);
      from = nextSeq;
    }
    // A stream that resumes (the browser sends the last event it had) goes on from there; else
    // from where the page's state was read.
    std::string given = req.get_param_value("from");
    const std::string last = req.get_header_value("Last-Event-ID");
    if (!last.empty() && last.size() <= 19 &&
        last.find_first_not_of("0123456789") == std::string::npos)
      given = std::to_string(std::stoull(last) + 1);
    if (!given.empty()) {
      if (given.size() > 19 || given.find_first_not_of("0123456789") != std::string::npos)
        return Error(res, 400, "from: wants an event number");
      from = std::clamp<uint64_t>(std::stoull(given), 1, from);
    }
    auto next = std::make_shared<uint64_t>(from);
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, next](std::size_t, httplib::DataSink& sink) { return Stream(*next, sink); });
  });
  http.Get(R"(/api/devices/([^/]+)/memory)", [this](const httplib::Request& req,
                                                    httplib::Response& res) {
    const auto device = FindDevice(req.matches[1]);
    if (!device) return Error(res, 404, "no device named " + req.matches[1].str());
    const Memory memory = devices[*device].device->Contents();
    std::string file;
    for (const char c : devices[*device].name)
      file += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    res.set_header("Content-Disposition", "attachment; filename=\"" + file + ".bin\"");
    res.set_content(std::string(memory.begin(), memory.end()), "application/octet-stream");
  });
  http.Post(R"(/api/devices/([^/]+)/memory)",
            [this](const httplib::Request& req, httplib::Response& res) {
              const auto device = FindDevice(req.matches[1]);
              if (!device) return Error(res, 404, "no device named " + req.matches[1].str());
              const Json body = Json::parse(req.body, nullptr, false);
              if (body.is_discarded()) return Error(res, 400, "the body is not JSON");
              WriteMemory(*device, body, res);
            });
  http.Get("/api/faults", [this](const httplib::Request&, httplib::Response& res) {
    Reply(res, {{"faults", RulesJson(faults->Rules())}});
  });
  http.Put("/api/faults", [this](const httplib::Request& req, httplib::Response& res) {
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded()) return Error(res, 400, "the body is not JSON");
    PutFaults(body, res);
  });
  http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

Workbench::Workbench(std::vector<WorkbenchDevice> devices, std::shared_ptr<LiveFaults> faults,
                     WorkbenchOptions options)
    : impl_(std::make_unique<Impl>(std::move(devices), std::move(faults), std::move(options))) {
  Impl& w = *impl_;
  asio::error_code ec;
  const asio::ip::address address = asio::ip::make_address(w.options.address, ec);
  if (ec) throw std::runtime_error("--http: '" + w.options.address + "' is not a numeric address");
  if (w.options.token) {
    if (!UsableToken(*w.options.token))
      throw std::runtime_error("--http-token: wants 16 to 256 printable characters, no blanks");
    w.token = *w.options.token;
  } else if (!address.is_loopback()) {
    throw std::runtime_error("--http " + w.options.address +
                             ": an address other than loopback needs --http-token-env");
  } else {
    w.token = FreshToken();
    w.pageCarriesToken = true;
  }
  w.boundAddress = address.to_string();
  w.http.new_task_queue = [] { return new httplib::ThreadPool(HttpThreads); };
  w.http.set_payload_max_length(MaxBody);
  w.http.set_keep_alive_timeout(2);
  w.http.set_read_timeout(5);
  w.http.set_write_timeout(5);
  w.Routes();
  const bool bound = w.options.port == 0 ? (w.port = static_cast<uint16_t>(std::max(
                                                0, w.http.bind_to_any_port(w.boundAddress)))) != 0
                                         : w.http.bind_to_port(w.boundAddress, w.options.port);
  if (!bound)
    throw std::runtime_error("--http: cannot listen on " + Endpoint() + ": " +
                             std::strerror(errno));
  if (w.options.port != 0) w.port = w.options.port;
}

Workbench::~Workbench() { Stop(); }

void Workbench::Start() {
  Impl& w = *impl_;
  w.serving = std::thread([&w] {
    if (!w.http.listen_after_bind() && w.options.log)
      w.options.log->Line("http server ended: " + std::string(std::strerror(errno)));
  });
  w.ticking = std::thread([&w] { w.Tick(); });
}

void Workbench::Stop() {
  Impl& w = *impl_;
  {
    std::lock_guard guard(w.lock);
    w.stopping = true;
  }
  w.changed.notify_all();
  w.tickWake.notify_all();
  w.http.stop();
  if (w.serving.joinable()) w.serving.join();
  if (w.ticking.joinable()) w.ticking.join();
}

std::string Workbench::Endpoint() const {
  const std::string& a = impl_->boundAddress.empty() ? impl_->options.address : impl_->boundAddress;
  const bool v6 = a.find(':') != std::string::npos;
  return (v6 ? "[" + a + "]" : a) + ":" +
         std::to_string(impl_->port ? impl_->port : impl_->options.port);
}

const std::string& Workbench::Token() const { return impl_->token; }

void Workbench::Saved(std::size_t device, bool ok, std::chrono::nanoseconds took) {
  Impl& w = *impl_;
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard guard(w.lock);
  if (device >= w.saves.size()) return;
  Impl::SaveStats& s = w.saves[device];
  ++(ok ? s.saves : s.failures);
  s.seconds += seconds;
  for (std::size_t b = 0; b < SaveBucketCount; ++b)
    if (seconds <= SaveBuckets[b]) {
      ++s.buckets[b];
      break;
    }
}

void Workbench::Opened(uint64_t connection, const std::string& peer) {
  Impl& w = *impl_;
  const std::string now = IsoTime(Clock::now());
  std::lock_guard guard(w.lock);
  Impl::ConnectionView& view = w.connections[connection];
  view.peer = peer;
  view.since = now;
  w.Push("open", {{"conn", connection}, {"peer", peer}, {"at", now}, {"device", w.DeviceName(0)}});
}

void Workbench::Closed(uint64_t connection) {
  Impl& w = *impl_;
  std::lock_guard guard(w.lock);
  if (w.connections.erase(connection) == 0) return;
  w.Push("close", {{"conn", connection}, {"at", IsoTime(Clock::now())}});
}

void Workbench::Requested(uint64_t connection, std::size_t device, Kind kind, int32_t status,
                          bool loggedIn) {
  Impl& w = *impl_;
  Impl::Event event;
  event.type = "request";
  event.conn = connection;
  event.device = device;
  event.kind = kind;
  event.status = status;
  event.loggedIn = loggedIn;
  event.at = Clock::now();
  std::lock_guard guard(w.lock);
  ++w.totalRequests;
  if (device < w.requests.size() && status >= 0 &&
      static_cast<std::size_t>(status) < Impl::StatusSlots)
    ++w.requests[device][static_cast<std::size_t>(kind)][static_cast<std::size_t>(status)];
  const auto found = w.connections.find(connection);
  if (found != w.connections.end()) {
    Impl::ConnectionView& view = found->second;
    view.device = device;
    view.loggedIn = loggedIn;
    ++view.requests[static_cast<std::size_t>(kind)];
    view.last.emplace(kind, status, event.at);
  }
  w.Push(std::move(event));
}

void Workbench::Written(uint64_t connection, std::size_t device, const PendingWrite& write) {
  impl_->Record(connection, device, write);
}

void Workbench::FaultDrawn(uint64_t connection, Kind kind, const FaultDraw& draw) {
  Impl& w = *impl_;
  const bool drawn[FaultNameCount] = {draw.close,
                                      draw.drop,
                                      draw.garble,
                                      draw.duplicate,
                                      draw.delay.count() > 0,
                                      draw.split.has_value()};
  Impl::Event event;
  event.type = "fault";
  event.conn = connection;
  event.kind = kind;
  event.draw = draw;
  event.at = Clock::now();
  std::lock_guard guard(w.lock);
  for (std::size_t f = 0; f < FaultNameCount; ++f)
    if (drawn[f]) ++w.faultCounts[f];
  const auto found = w.connections.find(connection);
  if (found != w.connections.end()) ++found->second.faults;
  w.Push(std::move(event));
}

}  // namespace zelnet::devsim
