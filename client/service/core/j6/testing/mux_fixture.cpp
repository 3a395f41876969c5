#include "client/service/core/j6/testing/mux_fixture.h"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <random>

#include "client/service/core/j6/testing/fake_path.h"

namespace zelto::j6::testing {

namespace asio = boost::asio;

MuxFixture::~MuxFixture() {
  for (auto& session : sessions_) session->Shutdown();
}

std::shared_ptr<MuxSession> MuxFixture::NewSession(std::shared_ptr<NetConn> transport,
                                                   const MuxConfig& config) {
  auto session = NewMuxClient(io_.get_executor(), std::move(transport), config);
  EXPECT_TRUE(session.ok());
  if (!session.ok()) return nullptr;
  sessions_.push_back(*session);
  return *session;
}

MuxConfig MuxFixture::ManualClockConfig() const {
  MuxConfig config;
  config.clock = clock_;
  return config;
}

std::shared_ptr<MuxStream> MuxFixture::Open(const std::shared_ptr<MuxSession>& session) {
  auto stream = Await(Start([session] { return session->OpenStream(); }));
  EXPECT_TRUE(stream.ok()) << stream.error().Message();
  return stream.ok() ? *stream : nullptr;
}

std::string MuxFixture::ReadOnce(const std::shared_ptr<NetConn>& conn) {
  auto got = Await(Start([conn]() -> asio::awaitable<common::Result<std::string>> {
    std::vector<std::byte> buffer(1000);
    auto n = co_await conn->Read(buffer);
    if (!n.ok()) co_return n.error();
    co_return Text(std::span(buffer).first(*n));
  }));
  return got.ok() ? *got : "error: " + got.error().Message();
}

asio::awaitable<common::Result<bool>> EchoMatches(std::shared_ptr<NetConn> conn, std::size_t bytes,
                                                  std::uint32_t seed, std::size_t max_piece) {
  auto sent = std::make_shared<std::vector<std::byte>>(RandomBytes(bytes, seed));
  auto writer = [](std::shared_ptr<NetConn> c, std::shared_ptr<std::vector<std::byte>> data,
                   std::uint32_t pieces_seed, std::size_t most) -> asio::awaitable<void> {
    std::mt19937 pieces(pieces_seed);
    for (std::size_t at = 0; at < data->size();) {
      const std::size_t n = std::min<std::size_t>(data->size() - at, 1 + pieces() % most);
      if (!(co_await c->Write(std::span(*data).subspan(at, n))).ok()) co_return;
      at += n;
    }
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(conn, sent, seed, max_piece), asio::detached);
  std::vector<std::byte> received(bytes);
  if (auto got = co_await ReadFull(*conn, received); !got.ok()) co_return got.error();
  (void)conn->Close();
  co_return Sha256(*sent) == Sha256(received);
}

std::string Sha256(std::span<const std::byte> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::vector<std::byte> RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(size);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

}  // namespace zelto::j6::testing
