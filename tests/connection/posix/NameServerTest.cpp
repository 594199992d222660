// Look-ups of names whose server never answers (a UDP socket on loopback that reads and never
// replies, which the test build of the library asks instead of the system's servers): while many
// of them hang, a name from the hosts file and a numeric one open at once, and an abandoned
// look-up leaves nothing open behind it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZelNetClient.h"
#include "library/TestHooks.h"
#include "tests/support/TestServer.h"

namespace {

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

class SilentNameServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(dns_, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t length = sizeof at;
    ASSERT_EQ(getsockname(dns_, reinterpret_cast<sockaddr*>(&at), &length), 0);
    zelnet::SetNameServersForTests("127.0.0.1:" + std::to_string(ntohs(at.sin_port)));
  }
  void TearDown() override {
    zelnet::SetNameServersForTests("");
    close(dns_);
  }

  // Waits until a query for each of the names "hang-0" to "hang-<count - 1>" has come.
  bool WaitForQueries(int count) {
    std::set<int> asked;
    while (static_cast<int>(asked.size()) < count) {
      pollfd p{dns_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      char query[512];
      const ssize_t n = recv(dns_, query, sizeof query, 0);
      if (n <= 0) return false;
      const std::string packet(query, static_cast<std::size_t>(n));
      const std::size_t at = packet.find("hang-");
      if (at != std::string::npos) asked.insert(std::atoi(packet.c_str() + at + 5));
    }
    return true;
  }

  int dns_ = -1;
};

TEST_F(SilentNameServer, HangingLookUpsDelayNeitherAHostsFileNameNorANumericOne) {
  constexpr int Hanging = 20;
  zelnet::test::TestServer server;
  const std::size_t descriptors = OpenDescriptors();
  std::atomic<int> ended{0};
  std::vector<std::thread> lookUps;
  for (int i = 0; i < Hanging; ++i) {
    lookUps.emplace_back([&ended, i] {
      const std::string name = "hang-" + std::to_string(i) + ".zelnet.test";
      ZelNetSession* session = nullptr;
      EXPECT_EQ(ZelNetSessionOpen(name.c_str(), 7250, &session), ZELNET_ERR_NO_ANSWER) << name;
      char reason[256];
      ZelNetSessionErrorText(nullptr, reason, sizeof reason);
      EXPECT_EQ(std::string(reason), "no address for " + name + " within 5 s");
      ++ended;
    });
  }
  ASSERT_TRUE(WaitForQueries(Hanging)) << "not every look-up asked the name server";
  for (const char* host : {"localhost", "127.0.0.1"}) {
    ZelNetSession* session = nullptr;
    ASSERT_EQ(ZelNetSessionOpen(host, server.Port(), &session), ZELNET_OK) << host;
    EXPECT_EQ(ZelNetSessionFind(session, "x"), ZELNET_OK) << host;
    EXPECT_EQ(ZelNetSessionClose(session), ZELNET_OK);
    EXPECT_TRUE(server.WaitForClose(2000)) << host;
    EXPECT_EQ(ended.load(), 0) << host << " waited until look-ups that hang ended";
  }
  for (std::thread& t : lookUps) t.join();
  // Every abandoned look-up ended with its call: its sockets closed, nothing kept.
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

}  // namespace
