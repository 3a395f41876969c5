#include "client/service/core/j6/multipath/multipath_net_conn.h"

#include <utility>

#include "client/service/core/j6/pass_through_conn.h"

namespace zelto::j6 {
namespace {

class MultipathNetConnImpl final : public PassThroughConn<MultipathConn> {
 public:
  using PassThroughConn::PassThroughConn;

  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    return inner_->Read(buffer);
  }
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override {
    return inner_->Write(buffer);
  }
};

}  // namespace

std::shared_ptr<NetConn> MultipathNetConn(std::shared_ptr<MultipathConn> conn) {
  return std::make_shared<MultipathNetConnImpl>(std::move(conn));
}

}  // namespace zelto::j6
