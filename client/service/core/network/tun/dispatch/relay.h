// The relay engine: receives every flow the stack terminates and relays it through the installed
// dialer (relay_tasks.h). From its creation until SetDialer it refuses every flow; ClearDialer returns
// it to that state. Flows already relayed keep the outbound side they were given.
//
// Each flow's relay task (its dial, then its upload, or both directions of a UDP flow) is counted while it
// runs, so that an owner whose executor outlives the relay can wait for them to end, and a FlowDropWatch
// may follow the count.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "client/service/core/network/tun/dial/flow_dialer.h"
#include "client/service/core/network/tun/dispatch/flow_drop_watch.h"
#include "client/service/core/network/tun/dispatch/relay_tasks.h"
#include "client/service/core/network/tun/stack/flow.h"

namespace zelto::tun {

class Relay final : public FlowHandler {
 public:
  explicit Relay(boost::asio::any_io_executor executor, RelayTimeouts timeouts = {});

  void SetDialer(std::shared_ptr<FlowDialer> dialer);
  void ClearDialer();

  void HandleTcp(std::shared_ptr<TcpConn> conn) override;
  void HandleUdp(std::shared_ptr<UdpFlow> flow) override;
  std::optional<std::vector<std::byte>> AnswerUdpInPlace(const FlowDescription& flow,
                                                         std::span<const std::byte> datagram) override;

  // Tells `watch` the number of running relay tasks at every change from now on.
  void SetDropWatch(std::shared_ptr<FlowDropWatch> watch);

  // Waits until no relay task runs, at most `limit`; false when some still do. Never on the flows'
  // executor.
  bool WaitForFlows(std::chrono::steady_clock::duration limit);

 private:
  struct Running {
    std::mutex mu;
    std::condition_variable none;
    std::size_t tasks = 0;
    std::shared_ptr<FlowDropWatch> drops;
  };

  std::shared_ptr<FlowDialer> dialer() const;
  boost::asio::any_io_executor FlowStrand() const;
  void Spawn(boost::asio::awaitable<void> task);

  const boost::asio::any_io_executor executor_;
  const RelayTimeouts timeouts_;
  mutable std::mutex mu_;
  std::shared_ptr<FlowDialer> dialer_;
  // Shared with the tasks' completions, which may run after the relay is gone.
  const std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

// Refuses every flow: the relay's dialer while no capture runs.
std::shared_ptr<FlowDialer> RefusingDialer();

}  // namespace zelto::tun
