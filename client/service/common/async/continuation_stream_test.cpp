// The layer under the WebSocket stream changes only where completions run: bytes pass unchanged both ways,
// and every completion still runs on the executor of the caller's handler (the connection's strand).
#include "client/service/common/async/continuation_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

namespace zelto::common {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ContinuationStreamTest, BytesPassBothWaysAndCompletionsStayOnTheCallersStrand) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket peer(io);
  ContinuationStream<tcp::socket> stream(io);
  stream.next_layer().connect(acceptor.local_endpoint());
  acceptor.accept(peer);

  auto strand = asio::make_strand(io);
  const std::string sent(100000, 'x');  // larger than one socket write takes
  std::string received(sent.size(), '\0');
  std::string echoed(sent.size(), '\0');
  bool wrote_on_strand = false;
  bool read_on_strand = false;

  // Several reads and writes of the layer each, as the composed operations of the WebSocket stream do.
  asio::async_write(stream, asio::buffer(sent),
                    asio::bind_executor(strand, [&](boost::system::error_code ec, std::size_t n) {
                      EXPECT_FALSE(ec);
                      EXPECT_EQ(n, sent.size());
                      wrote_on_strand = strand.running_in_this_thread();
                    }));
  asio::async_read(peer, asio::buffer(received), [&](boost::system::error_code ec, std::size_t) {
    EXPECT_FALSE(ec);
    asio::async_write(peer, asio::buffer(received), [](boost::system::error_code, std::size_t) {});
  });
  asio::async_read(stream, asio::buffer(echoed),
                   asio::bind_executor(strand, [&](boost::system::error_code ec, std::size_t n) {
                     EXPECT_FALSE(ec);
                     EXPECT_EQ(n, sent.size());
                     read_on_strand = strand.running_in_this_thread();
                   }));
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run_for(std::chrono::seconds(20)); });
  for (auto& t : threads) t.join();

  EXPECT_EQ(received, sent);
  EXPECT_EQ(echoed, sent);
  EXPECT_TRUE(wrote_on_strand);
  EXPECT_TRUE(read_on_strand);
}

}  // namespace
}  // namespace zelto::common
