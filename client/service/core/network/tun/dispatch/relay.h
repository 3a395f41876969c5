// The relay engine: receives every flow the stack terminates and relays it through the installed
// dialer (relay_tasks.h). From its creation until SetDialer it refuses every flow; ClearDialer returns
// it to that state. Flows already relayed keep the outbound side they were given.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>

#include "client/service/core/network/tun/dial/flow_dialer.h"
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

 private:
  std::shared_ptr<FlowDialer> dialer() const;
  boost::asio::any_io_executor FlowStrand() const;

  const boost::asio::any_io_executor executor_;
  const RelayTimeouts timeouts_;
  mutable std::mutex mu_;
  std::shared_ptr<FlowDialer> dialer_;
};

// Refuses every flow: the relay's dialer while no capture runs.
std::shared_ptr<FlowDialer> RefusingDialer();

}  // namespace zelto::tun
