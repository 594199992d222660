// A name server that never answers: ZelNetConnect gives 1 within its connect wait, the look-up
// included. The test runs itself again inside a network namespace whose resolver configuration
// names a silent UDP port on the namespace's own loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ZelNetClient.h"

namespace {

constexpr const char* ChildVariable = "ZELNET_TEST_IN_SILENT_NAMESPACE";
constexpr auto Bound = std::chrono::milliseconds(5000 + 1000);

int Shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// Inside the namespace: the silent name server is this process's own socket.
void ConnectAgainstTheSilentNameServer() {
  const int dns = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(53);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ZelNetConnect("device.zelnet.test", 7250), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, Bound);
  char query[512];
  EXPECT_GT(recv(dns, query, sizeof query, MSG_DONTWAIT), 0) << "the look-up never asked";
  close(dns);
}

TEST(SilentNameServer, ConnectGivesOneWithinItsWait) {
  if (std::getenv(ChildVariable) != nullptr) return ConnectAgainstTheSilentNameServer();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace (ip netns)";
  const std::string name = "zelnet-dns-" + std::to_string(getpid());
  if (Shell("ip netns add " + name) != 0)
    GTEST_SKIP() << "network namespaces are not available here (ip netns add failed)";
  const std::string etc = "/etc/netns/" + name;
  Shell("mkdir -p " + etc);
  std::ofstream(etc + "/resolv.conf") << "nameserver 127.0.0.1\noptions timeout:30 attempts:2\n";
  char self[4096] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  int rc = -1;
  if (length > 0 && Shell("ip -n " + name + " link set lo up") == 0) {
    rc = std::system(("ip netns exec " + name + " env " + ChildVariable + "=1 " +
                      std::string(self, static_cast<std::size_t>(length)) +
                      " --gtest_filter=SilentNameServer.ConnectGivesOneWithinItsWait")
                         .c_str());
  }
  Shell("ip netns delete " + name);
  Shell("rm -rf " + etc);
  EXPECT_EQ(rc, 0) << "the run inside the namespace failed (its output is above)";
}

}  // namespace
