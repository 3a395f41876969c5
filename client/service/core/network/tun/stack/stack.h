// The user-space TCP/IP stack on the adapter: lwIP with one netif whose packets go to the adapter's
// descriptor, and a stack thread that reads the adapter, feeds our input routine and runs the
// connections' commands, all in batches under lwIP's core lock. Every TCP connection and UDP flow goes to
// the FlowHandler on `executor`, whose thread also reads the adapter while its packets come sparsely
// (network_reads.h).
//
// lwIP cannot be shut down (its state is made once per process; its timers run on the LwipThread the service
// owns), so Destroy takes back everything this stack made: it resets every connection, closes every listener
// and flow and removes the netif.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <thread>

#include "client/service/common/error.h"
#include "client/service/core/network/tun/stack/flow.h"
#include "client/service/log/log.h"

namespace zelto::tun {

struct StackContext;
class PacketInput;
class NetworkReads;

class Stack {
 public:
  struct Options {
    int mtu = 1350;
    boost::asio::any_io_executor executor;
    std::shared_ptr<FlowHandler> handler;
    std::shared_ptr<log::StackLogger> logger;  // may be empty
  };

  // Builds the stack on the adapter descriptor `device_fd` of a TunDevice (packets behind virtio-net
  // headers), which stays the caller's. Takes lwIP's core lock: call it from a control thread, not from
  // the io_context. An LwipThread must be installed (common::Owned).
  static common::Result<std::unique_ptr<Stack>> Create(int device_fd, Options options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Ends everything the stack made and joins the stack thread; the descriptor is untouched, so the caller
  // may close it afterwards. Blocks; idempotent.
  void Destroy();

 private:
  explicit Stack(std::shared_ptr<StackContext> context);
  void Run();
  void Teardown();

  std::shared_ptr<StackContext> context_;
  std::unique_ptr<PacketInput> input_;
  std::shared_ptr<NetworkReads> network_reads_;  // who reads the adapter
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool torn_down_ = false;  // core lock
};

}  // namespace zelto::tun
