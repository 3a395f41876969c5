// Multiplexer frames from the tunnel server: a client session with two open streams reads the fuzz input
// as its transport and both streams are read until the session ends.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/service/core/j6/mux/mux_frame.h"
#include "client/service/core/j6/mux/mux_session.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "fuzz/scripted_conn.h"

namespace {

boost::asio::awaitable<void> Drain(std::shared_ptr<zelto::j6::MuxStream> stream) {
  std::vector<std::byte> buffer(4096);
  while (co_await stream->Read(buffer)) {
  }
}

// Opens two streams, lets the transport deliver and reads both streams to their end.
boost::asio::awaitable<void> ReadSession(std::shared_ptr<zelto::j6::MuxSession> session,
                                         std::shared_ptr<zelto::fuzz::ScriptedConn> transport) {
  std::vector<std::shared_ptr<zelto::j6::MuxStream>> streams;
  for (int i = 0; i < 2; ++i) {
    auto stream = co_await session->OpenStream();
    if (!stream) break;
    streams.push_back(*stream);
  }
  transport->Release();
  for (auto& stream : streams) co_await Drain(stream);
  (void)session->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto;
  // Every frame header decodes and encodes back to itself.
  if (size >= j6::kFrameHeaderSize) {
    const auto header =
        j6::DecodeFrameHeader(std::as_bytes(std::span(data, size)).first<j6::kFrameHeaderSize>());
    std::array<std::byte, j6::kFrameHeaderSize> again{};
    j6::EncodeFrameHeader(header, again);
    if (j6::DecodeFrameHeader(again) != header) __builtin_trap();
  }

  boost::asio::io_context io;
  auto transport =
      std::make_shared<fuzz::ScriptedConn>(std::as_bytes(std::span(data, size)), io.get_executor());
  auto session = j6::NewMuxClient(io.get_executor(), transport, j6::MuxConfig{});
  if (!session) return 0;
  boost::asio::co_spawn(io, ReadSession(*session, transport), boost::asio::detached);
  io.run();
  return 0;
}
