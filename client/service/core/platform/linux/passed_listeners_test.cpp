// Sockets handed over as a service manager does: which server each one lands with, and which are closed.
#include "client/service/core/platform/passed_listeners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelto::platform {
namespace {

using boost::asio::ip::tcp;

// Kind is the socket handed over; Lands is where the test expects it to end up.
enum class Kind { kListeningTcp, kBoundTcp, kUdp };
enum class Lands { kControl, kProfiling, kClosed, kLeftAlone };

// F_GETFD fails (EBADF) on a descriptor that is closed.
bool IsOpen(int fd) {
  return ::fcntl(fd, F_GETFD) >= 0;
}

// A socket of `kind` bound to 127.0.0.1:`port` (0: any free port); answers its descriptor and port.
std::pair<int, std::uint16_t> Socket(Kind kind, std::uint16_t port) {
  const int fd = ::socket(AF_INET, kind == Kind::kUdp ? SOCK_DGRAM : SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << port;
  if (kind == Kind::kListeningTcp) EXPECT_EQ(::listen(fd, 8), 0);
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return {fd, ntohs(address.sin_port)};
}

TEST(PassedListenersTest, EachSocketLandsWithTheServerOfItsAddressOrIsClosed) {
  // Two free ports for the two servers: taken by listeners, given back at once.
  const auto [control_holder, control_port] = Socket(Kind::kListeningTcp, 0);
  const auto [profiling_holder, profiling_port] = Socket(Kind::kListeningTcp, 0);
  ::close(control_holder);
  ::close(profiling_holder);
  const tcp::endpoint control(boost::asio::ip::address_v4::loopback(), control_port);
  const tcp::endpoint profiling(boost::asio::ip::address_v4::loopback(), profiling_port);
  struct Case {
    const char* what;
    Kind kind;
    std::uint16_t port;
    bool for_us;  // LISTEN_PID names this process
    Lands lands;
  };
  // One listener per server lands with it. Sockets on no server's port, of the wrong protocol, or
  // not listening are closed, and a hand-over for another process is not touched.
  const Case cases[] = {
      {"control port", Kind::kListeningTcp, control_port, true, Lands::kControl},
      {"profiling port", Kind::kListeningTcp, profiling_port, true, Lands::kProfiling},
      {"a port no server uses", Kind::kListeningTcp, 0, true, Lands::kClosed},
      {"UDP socket on the control port", Kind::kUdp, control_port, true, Lands::kClosed},
      {"TCP socket on the control port, not listening", Kind::kBoundTcp, control_port, true, Lands::kClosed},
      {"meant for another process", Kind::kListeningTcp, control_port, false, Lands::kLeftAlone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = Socket(c.kind, c.port).first;
    // getpid() + 1 never equals self, so that case hands over nothing. first_fd = fd with a count
    // of 1 makes the one handed descriptor the socket just made.
    const ListenEnvironment environment{.listen_pid = std::to_string(c.for_us ? ::getpid() : ::getpid() + 1),
                                        .listen_fds = "1",
                                        .listen_fdnames = "zelto.socket",
                                        .self = ::getpid(),
                                        .first_fd = fd,
                                        .inherited_fds = std::vector<int>{fd}};
    const Handover handover = PassedFds(environment);
    EXPECT_EQ(handover.fds.size(), c.for_us ? 1U : 0U);
    EXPECT_EQ(handover.warning, "");
    {
      // The inner scope ends the sorting at its brace, closing whatever was not taken.
      PassedListeners passed(handover, {control, profiling});
      const std::optional<int> for_control = passed.Take(control);
      const std::optional<int> for_profiling = passed.Take(profiling);
      EXPECT_EQ(for_control, c.lands == Lands::kControl ? std::optional<int>(fd) : std::nullopt);
      EXPECT_EQ(for_profiling, c.lands == Lands::kProfiling ? std::optional<int>(fd) : std::nullopt);
      EXPECT_EQ(IsOpen(fd), c.lands != Lands::kClosed);
    }
    // Taken sockets are the taker's: the sorting's end leaves them open.
    EXPECT_EQ(IsOpen(fd), c.lands != Lands::kClosed);
    // The test closes what it still owns so the next case starts clean.
    if (IsOpen(fd)) ::close(fd);
  }
}

// A count past the descriptors the process inherited takes only the inherited ones it counts, with one
// warning; the names still go with their descriptors.
TEST(PassedListenersTest, ACountPastTheInheritedDescriptorsTakesOnlyThoseInherited) {
  using Taken = std::vector<std::pair<int, std::string>>;
  struct Case {
    const char* listen_fds;
    std::optional<std::vector<int>> inherited;
    Taken taken;
    bool warned;
  };
  // Despite its name, this list holds 0 to 4, so only descriptors 3 and 4 are past the standard
  // three.
  const std::vector<int> two_sockets = {0, 1, 2, 3, 4};
  // Cases: a count the inherited list covers; counts past it; a gap at 4 where names still follow
  // position; no list at all.
  const Case cases[] = {
      {"3", std::vector<int>{0, 1, 2, 3, 4, 5}, {{3, "control"}, {4, "profiling"}, {5, "other"}}, false},
      {"9", two_sockets, {{3, ""}, {4, ""}}, true},
      {"100000", two_sockets, {{3, ""}, {4, ""}}, true},
      {"3", std::vector<int>{0, 1, 2, 3, 5, 12}, {{3, "control"}, {5, "other"}}, true},
      {"3", std::nullopt, {}, true},  // /proc/self/fd could not be listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen_fds);
    const ListenEnvironment environment{.listen_pid = std::to_string(::getpid()),
                                        .listen_fds = c.listen_fds,
                                        .listen_fdnames = "control:profiling:other",
                                        .self = ::getpid(),
                                        .inherited_fds = c.inherited};
    const Handover handover = PassedFds(environment);
    Taken taken;
    for (const PassedFd& passed : handover.fds) taken.emplace_back(passed.fd, passed.name);
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(!handover.warning.empty(), c.warned) << handover.warning;
  }
}

// LISTEN_PID names another process, so nothing is taken, yet all three variables must be gone
// afterwards.
TEST(PassedListenersTest, TakingTheHandoverClearsItForChildren) {
  ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
  ::setenv("LISTEN_FDS", "2", 1);
  ::setenv("LISTEN_FDNAMES", "zelto.socket:zelto.socket", 1);
  EXPECT_TRUE(TakePassedFds().fds.empty());
  EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
}

}  // namespace
}  // namespace zelto::platform
