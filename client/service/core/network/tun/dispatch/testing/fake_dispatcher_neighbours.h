// Test doubles of the dispatcher's neighbours: in-memory outbound sides, a tunnel that hands them out
// (or fails, or never answers), and a stand-in for the DNS manager that records what reaches it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/service/core/network/tun/dial/flow_dialer.h"
#include "client/service/core/network/tun/dispatch/splited_proxy.h"

namespace zelto::tun::testing {

// Answers `replies` to reads, then the end of the stream; keeps what is written.
class FakeStream final : public Stream {
 public:
  explicit FakeStream(std::string who, std::vector<std::string> replies = {})
      : origin(std::move(who)), replies_(replies.begin(), replies.end()) {}
  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override;
  boost::asio::awaitable<common::Status> Write(std::span<const std::byte> data) override;
  void CloseWrite() override { write_closed = true; }
  void Close() override { closed = true; }
  std::size_t LargestWrite() const override { return largest_write; }

  const std::string origin;  // who made it
  std::size_t largest_write = 64 * 1024;
  std::string written;
  bool write_closed = false;
  bool closed = false;
  // Runs before each write is taken, with the bytes taken so far.
  std::function<void(const std::string& written_before)> before_write;

 private:
  std::deque<std::string> replies_;
};

// Answers queued datagrams to reads, then waits for the deadline or Close; keeps what is written. One
// thread.
class FakePacketConn final : public PacketConn {
 public:
  explicit FakePacketConn(std::string who) : origin(std::move(who)) {}
  boost::asio::awaitable<common::Result<Datagram>> ReadFrom(std::span<std::byte> buffer,
                                                            Deadline deadline) override;
  boost::asio::awaitable<common::Result<std::size_t>> WriteTo(std::span<const std::byte> datagram,
                                                              boost::asio::ip::udp::endpoint to) override;
  void Close() override;

  const std::string origin;
  std::deque<std::pair<boost::asio::ip::udp::endpoint, std::string>> replies;
  std::vector<std::pair<boost::asio::ip::udp::endpoint, std::string>> written;
  bool closed = false;

 private:
  boost::asio::steady_timer* waiting_ = nullptr;  // a read's wait for its deadline
};

// A tunnel that dials in memory. `failure` makes every dial fail with that text; `hang` makes TCP dials
// wait until cancelled.
class FakeTunnel final : public TunnelProxy {
 public:
  explicit FakeTunnel(std::string who) : name(std::move(who)) {}
  boost::asio::awaitable<common::Result<std::shared_ptr<Stream>>> DialContext(Deadline deadline,
                                                                              FlowDescription flow) override;
  boost::asio::awaitable<common::Result<std::shared_ptr<PacketConn>>> DialUDP(FlowDescription flow) override;

  const std::string name;
  std::optional<std::string> failure;
  bool hang = false;
  bool cancelled = false;  // a hanging dial was cancelled
  std::vector<FlowDescription> dialed;
};

// Records the hijacked flows the DNS manager would get.
class FakeHijacker final : public DNSHijacker {
 public:
  common::Result<std::shared_ptr<Stream>> NewStream(const boost::asio::any_io_executor& executor,
                                                    boost::asio::ip::tcp::endpoint source,
                                                    boost::asio::ip::tcp::endpoint destination) override;
  std::shared_ptr<PacketConn> NewPacketConn(const boost::asio::any_io_executor& executor,
                                            boost::asio::ip::udp::endpoint destination) override;

  std::vector<std::pair<boost::asio::ip::tcp::endpoint, boost::asio::ip::tcp::endpoint>> streams;
  std::vector<boost::asio::ip::udp::endpoint> packets;
};

FlowDescription Flow(Network network, const char* destination, std::uint16_t port);

}  // namespace zelto::tun::testing
