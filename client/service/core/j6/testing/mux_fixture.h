// Multiplexer sessions on the multipath fixture's thread pool, with helpers that run one step of a test
// as a task and wait for it.
#pragma once

#include <string>
#include <vector>

#include "client/service/core/j6/mux/mux_session.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "client/service/core/j6/testing/multipath_fixture.h"

namespace zelto::j6::testing {

class MuxFixture : public MultipathFixture {
 protected:
  ~MuxFixture() override;

  std::shared_ptr<MuxSession> NewSession(std::shared_ptr<NetConn> transport, const MuxConfig& config = {});
  // The client's settings with the keep-alive on the fixture's hand-moved clock.
  MuxConfig ManualClockConfig() const;

  template <class T>
  T Await(std::future<T> future) {
    EXPECT_TRUE(Finishes(future));
    return future.get();
  }
  std::shared_ptr<MuxStream> Open(const std::shared_ptr<MuxSession>& session);
  // One Read with a large buffer: the text read, or "error: " and the error's message.
  std::string ReadOnce(const std::shared_ptr<NetConn>& conn);

 private:
  std::vector<std::shared_ptr<MuxSession>> sessions_;
};

// Writes `bytes` random bytes (seeded) in pieces of at most `max_piece` while a second task reads the
// echo back; true when both sides hash alike. Closes the connection when done.
boost::asio::awaitable<common::Result<bool>> EchoMatches(std::shared_ptr<NetConn> conn, std::size_t bytes,
                                                         std::uint32_t seed, std::size_t max_piece);

// Connection stubs start from here: no addresses, deadlines accepted and ignored.
template <class Base = NetConn>
class StubConn : public Base {
 public:
  NetAddr LocalAddr() const override { return {}; }
  NetAddr RemoteAddr() const override { return {}; }
  common::Status SetDeadline(std::optional<TimePoint>) override { return common::Status(); }
  common::Status SetReadDeadline(std::optional<TimePoint>) override { return common::Status(); }
  common::Status SetWriteDeadline(std::optional<TimePoint>) override { return common::Status(); }
};

// SHA-256 of `data`, raw.
std::string Sha256(std::span<const std::byte> data);
// `size` bytes from a generator seeded with `seed`.
std::vector<std::byte> RandomBytes(std::size_t size, std::uint32_t seed);

}  // namespace zelto::j6::testing
