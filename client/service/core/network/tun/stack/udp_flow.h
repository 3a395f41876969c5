// One UDP flow the stack terminates: the datagrams one client address and port sends to one destination
// address and port, and the way back. Both directions queue at most kQueueDatagrams datagrams; beyond
// that datagrams are dropped, as a full link would drop them.
//
// One task receives at a time; the other methods are safe from any thread. lwIP itself is only touched
// on the stack thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/service/common/async/notifier.h"
#include "client/service/common/error.h"
#include "client/service/core/network/tun/stack/flow.h"
#include "client/service/core/network/tun/stack/stack_context.h"

namespace zelto::tun {

// Sends `datagram` to the flow's client from the flow's destination address and port. Stack thread
// (or a pass of its own), core lock held.
void SendToUdpClient(StackContext& context, const FlowDescription& flow, std::span<const std::byte> datagram);

class UdpFlow : public std::enable_shared_from_this<UdpFlow> {
 public:
  static constexpr std::size_t kQueueDatagrams = 256;

  // Made by the stack on the stack thread.
  UdpFlow(std::shared_ptr<StackContext> context, UdpFlowKey key, FlowDescription flow);

  const FlowDescription& Flow() const { return flow_; }

  // The next datagram from the client. An error once the flow is closed, and one marked as a time-out
  // (IsTimeout) when `deadline` passes first.
  boost::asio::awaitable<common::Result<std::vector<std::byte>>> Receive(
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // Sends `datagram` to the client, from the flow's destination address and port.
  void Send(std::span<const std::byte> datagram);
  // Ends the flow; a later datagram from the client starts a new one.
  void Close();
  bool IsClosed();

  // Stack thread, core lock held.
  void Deliver(std::span<const std::byte> payload);
  void Kill();

 private:
  void RunSends();
  void Forget();

  const std::shared_ptr<StackContext> context_;
  const UdpFlowKey key_;
  const FlowDescription flow_;

  std::mutex mu_;
  std::deque<std::vector<std::byte>> inbound_;
  std::deque<std::vector<std::byte>> outbound_;
  bool closed_ = false;
  bool scheduled_ = false;
  common::Wakeup readable_;
};

}  // namespace zelto::tun
