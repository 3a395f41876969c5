#include "client/service/core/dns/client_pool.h"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>
#include <optional>

#include "client/service/common/async/asio_errors.h"
#include "client/service/common/format.h"
#include "client/service/core/dns/run_blocking.h"

namespace zelto::dns {

// A kept socket as one event loop knows it: registered there until the client moves to another loop,
// retires the socket, or the loop ends; then given up, not closed (the connection owns the socket).
class SocketRegistration : public std::enable_shared_from_this<SocketRegistration> {
 public:
  ~SocketRegistration() { Release(); }

  // `fd` as a socket of the loop of `executor`, registered there first when it is not yet.
  boost::asio::ip::udp::socket* On(const boost::asio::any_io_executor& executor, int fd,
                                   boost::system::error_code& error);
  void Release();

 private:
  std::mutex mu_;
  std::optional<boost::asio::ip::udp::socket> socket_;
  const boost::asio::execution_context* context_ = nullptr;
};

namespace {

// The registrations made with one loop, given up when the loop shuts down (before its reactor does).
class LoopRegistrations : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit LoopRegistrations(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void Add(const std::shared_ptr<SocketRegistration>& registration) {
    std::lock_guard lock(mu_);
    std::erase_if(registrations_, [](const auto& entry) { return entry.expired(); });
    registrations_.push_back(registration);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<SocketRegistration>> registrations;
    {
      std::lock_guard lock(mu_);
      registrations.swap(registrations_);
    }
    for (const auto& entry : registrations) {
      if (const std::shared_ptr<SocketRegistration> registration = entry.lock()) registration->Release();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<SocketRegistration>> registrations_;
};

}  // namespace

boost::asio::ip::udp::socket* SocketRegistration::On(const boost::asio::any_io_executor& executor, int fd,
                                                     boost::system::error_code& error) {
  boost::asio::execution_context& context = boost::asio::query(executor, boost::asio::execution::context);
  {
    std::lock_guard lock(mu_);
    if (socket_ && context_ == &context) return &*socket_;
  }
  Release();
  std::lock_guard lock(mu_);
  socket_.emplace(executor);
  socket_->assign(DatagramProtocolOf(fd), fd, error);
  if (error) {
    socket_.reset();
    return nullptr;
  }
  context_ = &context;
  boost::asio::use_service<LoopRegistrations>(context).Add(shared_from_this());
  return &*socket_;
}

void SocketRegistration::Release() {
  std::lock_guard lock(mu_);
  if (!socket_) return;
  boost::system::error_code ignored;
  socket_->release(ignored);
  socket_.reset();
  context_ = nullptr;
}

common::Result<PacketPtr> ExchangeClient::Exchange(const ldns_pkt& request, const std::string& address) {
  if (network_ == "tcp") return ExchangeOverTcp(request, address);
  return RunBlocking(ExchangeAsync(request, address));
}

boost::asio::awaitable<common::Result<PacketPtr>> ExchangeClient::ExchangeAsync(const ldns_pkt& request,
                                                                                const std::string& address,
                                                                                WireForms forms) {
  if (network_ == "tcp") co_return ExchangeOverTcp(request, address);
  auto kept = std::find_if(sockets_.begin(), sockets_.end(),
                           [&address](const KeptSocket& socket) { return socket.address == address; });
  if (kept == sockets_.end()) {
    common::Result<ConnectionPtr> connection = PlainSocketDialer().DialUdp(address);
    if (!connection) co_return connection.error();
    kept = sockets_.insert(sockets_.end(), KeptSocket{address, std::move(*connection), 0,
                                                      std::make_shared<SocketRegistration>()});
  }
  boost::system::error_code error;
  boost::asio::ip::udp::socket* registered = kept->registration->On(
      co_await boost::asio::this_coro::executor, kept->connection->DatagramSocket(), error);
  if (registered == nullptr) {
    sockets_.erase(kept);
    co_return common::Errorf("write request: %w", common::ErrorFromAsio("socket", error));
  }
  common::Result<PacketPtr> reply = co_await ExchangeOnSocket(*registered, request, timeout_, forms);
  // Found again: the vector is the client's alone, but the iterator is not kept across the wait.
  kept = std::find_if(sockets_.begin(), sockets_.end(),
                      [&address](const KeptSocket& socket) { return socket.address == address; });
  if (!reply || ++kept->uses >= kSocketUses) {
    kept->registration->Release();  // before the socket closes
    sockets_.erase(kept);
  }
  co_return reply;
}

common::Result<PacketPtr> ExchangeClient::ExchangeOverTcp(const ldns_pkt& request,
                                                          const std::string& address) const {
  common::Result<ConnectionPtr> connection = PlainSocketDialer().DialTcp(address);
  if (!connection) return connection.error();
  common::Result<PacketPtr> reply = ExchangeTcp(**connection, request, timeout_);
  (*connection)->Close();
  return reply;
}

ClientPtr ClientPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!clients_.empty()) {
      ClientPtr client = std::move(clients_.back());
      clients_.pop_back();
      return client;
    }
  }
  return std::make_unique<ExchangeClient>(network_, timeout_);
}

void ClientPool::Put(ClientPtr client) {
  if (client == nullptr) return;
  std::lock_guard lock(mu_);
  if (static_cast<int64_t>(clients_.size()) < max_size_) clients_.push_back(std::move(client));
}

size_t ClientPool::IdleCount() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

common::Result<PacketPtr> QueryWithPool(const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams,
                                        ClientPool& pool) {
  return RunBlocking(QueryWithPoolAsync(request, upstreams, pool));
}

boost::asio::awaitable<common::Result<PacketPtr>> QueryWithPoolAsync(
    const ldns_pkt& request, const std::vector<DNSUpstream>& upstreams, ClientPool& pool, WireForms forms) {
  ClientPtr client = pool.Get();
  common::Error last_error("no upstream asked");
  for (const DNSUpstream& upstream : upstreams) {
    common::Result<PacketPtr> reply = co_await client->ExchangeAsync(request, upstream.address, forms);
    if (reply) {
      pool.Put(std::move(client));
      co_return reply;
    }
    last_error = reply.error();
  }
  pool.Put(std::move(client));
  co_return common::Errorf("all upstreams failed: %w", last_error);
}

}  // namespace zelto::dns
