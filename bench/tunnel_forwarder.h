// The forwarder of our tunnel client, for benchmarks that compare it with the reference client's
// `j6-testd client -mode forward`: every connection to a loopback port is carried over a stream of the
// tunnel to one target. A benchmark runs it as a child process of its own (`<bench> forward URL HOST:PORT`).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "client/service/common/owned.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/websocket/ca_pool.h"

namespace bench {

namespace forwarder_detail {

namespace asio = boost::asio;
namespace j6 = zelto::j6;

// Read buffers sized as the service's relay sizes its own: none while a connection is quiet, 1 KiB for
// the first read after it, four times larger after each read that filled one, up to 64 KiB. 10,000 idle
// connections then hold none, a request and its answer take a small one, and closing a connection
// measures the tunnel client rather than the heap.
class ReadBuffer {
 public:
  std::span<std::byte> Get() {
    // Left as the heap gives it: reads fill it.
    if (!bytes_) bytes_.reset(new std::byte[size_]);
    return {bytes_.get(), size_};
  }
  // After a read of `n` bytes into Get().
  void Filled(std::size_t n) {
    if (n < kFirstBytes) {
      Release();
    } else if (n == size_ && size_ < kLargestBytes) {
      size_ = std::min(size_ * 4, kLargestBytes);
      bytes_.reset();
    }
  }
  // The connection went quiet.
  void Release() {
    bytes_.reset();
    size_ = kFirstBytes;
  }

 private:
  static constexpr std::size_t kFirstBytes = 1024;
  static constexpr std::size_t kLargestBytes = 1 << 16;
  std::unique_ptr<std::byte[]> bytes_;
  std::size_t size_ = kFirstBytes;
};

// Copies the socket to the stream until either ends, then closes both. Reads go on without a wait while
// the socket has bytes; once it is quiet the buffer goes and the task waits for the next ones.
inline asio::awaitable<void> SocketToStream(std::shared_ptr<asio::ip::tcp::socket> socket,
                                            std::shared_ptr<j6::NetConn> stream) {
  socket->non_blocking(true);
  ReadBuffer buffer;
  for (bool open = true; open;) {
    auto [waited] =
        co_await socket->async_wait(asio::ip::tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) break;
    for (;;) {
      const std::span<std::byte> room = buffer.Get();
      boost::system::error_code ec;
      const std::size_t n = socket->read_some(asio::buffer(room.data(), room.size()), ec);
      if (ec == asio::error::would_block) break;
      if (ec) {
        open = false;
        break;
      }
      if (auto written = co_await stream->Write(room.first(n)); !written) {
        std::fprintf(stderr, "forward: %s\n", written.error().Message().c_str());
        open = false;
        break;
      }
      buffer.Filled(n);
    }
    buffer.Release();
  }
  (void)stream->Close();
  boost::system::error_code ignored;
  socket->close(ignored);
}

inline asio::awaitable<void> StreamToSocket(std::shared_ptr<j6::NetConn> stream,
                                            std::shared_ptr<asio::ip::tcp::socket> socket) {
  auto* mux = dynamic_cast<j6::MuxStream*>(stream.get());
  ReadBuffer buffer;
  for (;;) {
    if (mux != nullptr) co_await mux->WaitReadable();
    const std::span<std::byte> room = buffer.Get();
    auto n = co_await stream->Read(room);
    if (!n) {
      if (!j6::IsEndOfStream(n.error())) std::fprintf(stderr, "forward: %s\n", n.error().Message().c_str());
      break;
    }
    auto [ec, written] = co_await asio::async_write(*socket, asio::buffer(room.data(), *n),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    buffer.Filled(*n);
  }
  (void)stream->Close();
  boost::system::error_code ignored;
  socket->close(ignored);
}

inline asio::awaitable<void> Carry(std::shared_ptr<j6::Proxy> proxy, j6::ProxyFlow flow,
                                   std::shared_ptr<asio::ip::tcp::socket> socket) {
  socket->set_option(asio::ip::tcp::no_delay(true));
  auto stream = co_await proxy->DialContext(flow);
  if (!stream) {
    std::fprintf(stderr, "forward: %s\n", stream.error().Message().c_str());
    co_return;
  }
  std::shared_ptr<j6::NetConn> shared = std::move(*stream);
  asio::co_spawn(socket->get_executor(), SocketToStream(socket, shared), asio::detached);
  co_await StreamToSocket(shared, socket);
}

inline asio::awaitable<void> Accept(std::shared_ptr<j6::Proxy> proxy, j6::ProxyFlow flow,
                                    asio::ip::tcp::acceptor& acceptor) {
  for (;;) {
    // No strand: the forwarder runs on one thread (RunForwarder), so a connection's two directions use
    // its socket from one thread at a time anyway.
    auto socket = std::make_shared<asio::ip::tcp::socket>(acceptor.get_executor());
    auto [ec] = co_await acceptor.async_accept(*socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Out of descriptors or the like: the next connection may fare better.
      if (ec == asio::error::operation_aborted) co_return;
      std::fprintf(stderr, "forward: accept: %s\n", ec.message().c_str());
      continue;
    }
    asio::co_spawn(socket->get_executor(), Carry(proxy, flow, socket), asio::detached);
  }
}

}  // namespace forwarder_detail

// Prints "listen 127.0.0.1:PORT" (as `j6-testd client -mode forward` does) and runs until killed.
inline int RunForwarder(const std::string& url, const std::string& target) {
  namespace asio = boost::asio;
  namespace j6 = zelto::j6;
  j6::ProxyFlow flow;
  const auto colon = target.rfind(':');
  flow.destination = asio::ip::make_address(target.substr(0, colon));
  flow.destination_port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
  // The tunnel trusts what J6_ANTIBLOCK_CA names, as in the service.
  zelto::common::OwnedModule<j6::TunnelTrust> trust;
  trust.Emplace();
  // One thread, as the service runs its tunnel: on more, every hand-over between the tunnel's tasks wakes
  // another thread, which adds to each round trip what the service never pays.
  j6::testing::IoPool pool(1);
  j6::DialerOptions options;
  options.credentials = std::make_shared<j6::testing::FixedCredentials>("", "");
  auto proxy = j6::CreateProxy(pool.io().get_executor(), url, options);
  if (!proxy) return 2;
  asio::ip::tcp::acceptor acceptor(pool.io(), {asio::ip::make_address("127.0.0.1"), 0});
  std::printf("listen 127.0.0.1:%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  // The pipe that took the line closes; the log, which writes to standard output, goes nowhere.
  dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
  asio::co_spawn(pool.io(), forwarder_detail::Accept(*proxy, flow, acceptor), asio::detached);
  pause();
  return 0;
}

}  // namespace bench
