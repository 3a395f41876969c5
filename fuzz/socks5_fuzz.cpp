// The SOCKS5 reply the tunnel server sends inside a stream, read as the client reads it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/service/core/j6/socks5/socks5_codec.h"
#include "fuzz/scripted_conn.h"

namespace {

// Replies follow each other until the bytes run out or one does not read. (A coroutine lambda inside the
// extern "C" entry point gets a clashing symbol name from GCC, hence a function of its own.)
boost::asio::awaitable<void> ReadReplies(zelto::j6::NetConn& conn) {
  using namespace zelto;
  for (;;) {
    auto reply = co_await j6::ReadSocks5Reply(conn);
    if (!reply) co_return;
    (void)j6::ToGoString(reply->bound);
    (void)j6::buildUDPHeader(reply->bound);
    (void)j6::Socks5Request(j6::kSocks5CmdConnect, reply->bound);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto;
  boost::asio::io_context io;
  fuzz::ScriptedConn conn(std::as_bytes(std::span(data, size)));
  boost::asio::co_spawn(io, ReadReplies(conn), boost::asio::detached);
  io.run();
  return 0;
}
