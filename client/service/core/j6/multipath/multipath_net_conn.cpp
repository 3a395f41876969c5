#include "client/service/core/j6/multipath/multipath_net_conn.h"

#include <utility>

#include "client/service/core/j6/pass_through_conn.h"

namespace zelto::j6 {
namespace {

// A unit conn, so the multiplexer can take whole messages without copying them, and a message conn, so it
// can hand over several frames at once.
class MultipathNetConnImpl final : public PassThroughConn<MultipathConn, UnitConn>, public MessageConn {
 public:
  using PassThroughConn::PassThroughConn;

  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    return inner_->Read(buffer);
  }
  boost::asio::awaitable<common::Result<std::vector<std::byte>>> ReadUnit() override {
    return inner_->ReadUnit();
  }
  boost::asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override {
    return inner_->Write(buffer);
  }
  boost::asio::awaitable<common::Result<std::size_t>> WriteMessages(
      std::span<const std::span<const std::byte>> messages) override {
    return inner_->WriteMessages(messages);
  }
};

}  // namespace

std::shared_ptr<NetConn> MultipathNetConn(std::shared_ptr<MultipathConn> conn) {
  return std::make_shared<MultipathNetConnImpl>(std::move(conn));
}

}  // namespace zelto::j6
