#include "client/service/core/network/tun/dispatch/relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <utility>

#include "client/service/core/network/tun/stack/tcp_conn.h"
#include "client/service/core/network/tun/stack/udp_flow.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;

class Refusing final : public FlowDialer {
 public:
  asio::awaitable<common::Result<std::shared_ptr<Stream>>> DialContext(Deadline, FlowDescription) override {
    co_return Refusal();
  }
  asio::awaitable<common::Result<std::shared_ptr<PacketConn>>> DialUDP(FlowDescription) override {
    co_return Refusal();
  }

 private:
  static common::Error Refusal() { return common::Error("traffic capture is not running"); }
};

}  // namespace

std::shared_ptr<FlowDialer> RefusingDialer() {
  static const auto refusing = std::make_shared<Refusing>();
  return refusing;
}

Relay::Relay(asio::any_io_executor executor, RelayTimeouts timeouts)
    : executor_(std::move(executor)), timeouts_(timeouts), dialer_(RefusingDialer()) {}

void Relay::SetDialer(std::shared_ptr<FlowDialer> dialer) {
  std::lock_guard lock(mu_);
  dialer_ = std::move(dialer);
}

void Relay::ClearDialer() {
  SetDialer(RefusingDialer());
}

std::shared_ptr<FlowDialer> Relay::dialer() const {
  std::lock_guard lock(mu_);
  return dialer_;
}

// Each flow runs on a strand of its own: its two directions share the outbound socket. A strand over the
// io_context's own executor fits in an any_io_executor; one over an any_io_executor does not, and each of
// the many copies a flow's tasks and handlers keep of it would be a heap block of its own.
asio::any_io_executor Relay::FlowStrand() const {
  if (const auto* io = executor_.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor_);
}

void Relay::SetDropWatch(std::shared_ptr<FlowDropWatch> watch) {
  std::lock_guard lock(running_->mu);
  running_->drops = std::move(watch);
}

void Relay::Spawn(asio::awaitable<void> task) {
  {
    std::lock_guard lock(running_->mu);
    ++running_->tasks;
    if (running_->drops) running_->drops->Update(running_->tasks);
  }
  asio::co_spawn(FlowStrand(), std::move(task), [running = running_](const std::exception_ptr&) {
    std::lock_guard lock(running->mu);
    if (--running->tasks == 0) running->none.notify_all();
    if (running->drops) running->drops->Update(running->tasks);
  });
}

bool Relay::WaitForFlows(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(running_->mu);
  return running_->none.wait_for(lock, limit, [this] { return running_->tasks == 0; });
}

void Relay::HandleTcp(std::shared_ptr<TcpConn> conn) {
  Spawn(RelayTcp(std::move(conn), dialer(), timeouts_));
}

void Relay::HandleUdp(std::shared_ptr<UdpFlow> flow) {
  Spawn(RelayUdp(std::move(flow), dialer(), timeouts_));
}

std::optional<std::vector<std::byte>> Relay::AnswerUdpInPlace(const FlowDescription& flow,
                                                              std::span<const std::byte> datagram) {
  return dialer()->AnswerUdpInPlace(flow, datagram);
}

}  // namespace zelto::tun
