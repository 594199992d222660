// A host that ends with the library still in use, in one of the ways a real host ends; each
// scenario is a test of its own (tests/exit/CMakeLists.txt), and passes when the process exits
// with status 0 within the test's time limit. The server is this process's own and is never
// stopped: it goes with the process.
//
//   trace-connect   a trace handler set, a classic connection open, return from main
//   trace-session   a session opened before the handler is set, return from main
//   atexit-close    a session closed by a C atexit handler, tracing on
//   global-close    a session closed by the destructor of a C++ global made before main
//   exit-open       exit() with a connection, sessions and a handler, one session busy on
//                   another thread
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ZelNetClient.h"
#include "tests/support/TestServer.h"
#include "transport/Requests.h"

namespace {

using zelnet::test::TestServer;

// Never destroyed: its threads run until the process ends (and a global keeps it reachable for
// the leak checker).
zelnet::test::TestServer* server = nullptr;

int traced = 0;  // events seen; a plain int, so that it is never destroyed before a late one

void ZELNET_CALL OnTrace(void*, ZelNetSession*, int32_t, const char*) { ++traced; }

ZelNetSession* Open() {
  ZelNetSession* session = nullptr;
  if (ZelNetSessionOpen("127.0.0.1", server->Port(), &session) != ZELNET_OK) {
    std::fprintf(stderr, "open failed\n");
    std::exit(3);
  }
  return session;
}

ZelNetSession* closedAtExit = nullptr;

void CloseAtExit() {
  if (ZelNetSessionClose(closedAtExit) != ZELNET_OK) _Exit(4);
}

// Made before main, so that its destructor runs after everything the library makes on first use.
struct ClosesItsSession {
  ZelNetSession* session = nullptr;
  ~ClosesItsSession() {
    if (session != nullptr && ZelNetSessionClose(session) != ZELNET_OK) _Exit(4);
  }
} global;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exit_host SCENARIO\n");
    return 2;
  }
  const std::string scenario = argv[1];
  server = new TestServer();
  if (scenario == "trace-connect") {
    ZelNetSetTraceHandler(OnTrace, nullptr);
    if (ZelNetConnect("127.0.0.1", server->Port()) != ZELNET_OK) return 3;
    return 0;
  }
  if (scenario == "trace-session") {
    ZelNetSession* session = Open();
    ZelNetSetTraceHandler(OnTrace, nullptr);
    if (ZelNetSessionFind(session, "x") != ZELNET_OK) return 3;
    return 0;
  }
  if (scenario == "atexit-close") {
    // Registered before the library made anything: the handler runs after all of it would
    // have been destroyed.
    std::atexit(CloseAtExit);
    ZelNetSetTraceHandler(OnTrace, nullptr);
    closedAtExit = Open();
    if (ZelNetSessionFind(closedAtExit, "x") != ZELNET_OK) return 3;
    return 0;
  }
  if (scenario == "global-close") {
    ZelNetSetTraceHandler(OnTrace, nullptr);
    global.session = Open();
    if (ZelNetSessionFind(global.session, "x") != ZELNET_OK) return 3;
    return 0;
  }
  if (scenario == "exit-open") {
    ZelNetSetTraceHandler(OnTrace, nullptr);
    if (ZelNetConnect("127.0.0.1", server->Port()) != ZELNET_OK) return 3;
    Open();
    ZelNetSession* busy = Open();
    // A request the server never answers keeps the session in its exchange while the process
    // ends.
    server->SetHandler([](const std::string& request) {
      if (request.rfind("#" + std::string(zelnet::FindKind) + ";", 0) == 0)
        return zelnet::test::Reply{zelnet::test::Answer::Silent};
      return TestServer::Default(request);
    });
    std::thread([busy] { ZelNetSessionFind(busy, "x"); }).detach();
    // Three connect requests answered, then the find that gets no answer.
    if (!server->WaitForAnswered(4, 5000)) return 3;
    std::exit(0);
  }
  std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
  return 2;
}
