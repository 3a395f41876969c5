#include "client/service/core/j6/testing/mux_test_wire.h"

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/testing/fake_path.h"

namespace zelto::j6::testing {

namespace asio = boost::asio;

asio::awaitable<common::Result<std::size_t>> WireBuffer::Read(std::span<std::byte> buffer) {
  using Outcome = common::Result<std::size_t>;
  bool yield = false;
  auto outcome = co_await common::WaitFor(readable_, std::nullopt, [&]() -> std::optional<Outcome> {
    std::lock_guard lock(mu_);
    if (bytes_.empty() && closed_) return EndOfStream();
    if (bytes_.empty() || buffer.empty()) return std::nullopt;
    const std::size_t most = std::min(buffer.size(), bytes_.size());
    const std::size_t n = std::uniform_int_distribution<std::size_t>(1, most)(rng_);
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
    yield = rng_() % 4 == 0;
    return n;
  });
  // Sometimes let other tasks run first, so reads and writes interleave differently per seed.
  if (yield) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return std::move(*outcome);
}

common::Status WireBuffer::Append(std::span<const std::byte> bytes) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return ClosedPipe();
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  }
  readable_.NotifyAll();
  return common::Status();
}

void WireBuffer::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  readable_.NotifyAll();
}

std::size_t WireBuffer::Pending() const {
  std::lock_guard lock(mu_);
  return bytes_.size();
}

asio::awaitable<common::Result<std::size_t>> WireEnd::Read(std::span<std::byte> buffer) {
  return in_->Read(buffer);
}

asio::awaitable<common::Result<std::size_t>> WireEnd::Write(std::span<const std::byte> buffer) {
  if (auto appended = out_->Append(buffer); !appended.ok()) co_return appended.error();
  std::lock_guard lock(mu_);
  messages_.emplace_back(buffer.begin(), buffer.end());
  co_return buffer.size();
}

common::Status WireEnd::Close() {
  in_->Close();
  out_->Close();
  return common::Status();
}

std::vector<std::vector<std::byte>> WireEnd::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

Wire NewNoisyWire(std::uint32_t seed) {
  auto to_server = std::make_shared<WireBuffer>(seed);
  auto to_client = std::make_shared<WireBuffer>(seed ^ 0x9e3779b9u);
  return {std::make_shared<WireEnd>(to_client, to_server), std::make_shared<WireEnd>(to_server, to_client)};
}

asio::awaitable<common::Result<Frame>> FrameServer::ReadFrame() {
  std::array<std::byte, kFrameHeaderSize> raw{};
  if (auto got = co_await ReadFull(*conn_, raw); !got.ok()) co_return got.error();
  Frame frame;
  frame.header = DecodeFrameHeader(raw);
  switch (static_cast<MuxCmd>(frame.header.cmd)) {
    case MuxCmd::kPSH:
      frame.payload.resize(frame.header.length);
      break;
    case MuxCmd::kUPD:
      frame.payload.resize(kUpdPayloadSize);
      break;
    default:
      break;
  }
  if (auto got = co_await ReadFull(*conn_, frame.payload); !got.ok()) co_return got.error();
  co_return frame;
}

asio::awaitable<common::Status> FrameServer::Send(MuxCmd cmd, std::uint32_t sid, std::string_view payload) {
  co_return co_await SendRaw(EncodeFrame(cmd, sid, Bytes(payload)));
}

asio::awaitable<common::Status> FrameServer::SendRaw(std::vector<std::byte> bytes) {
  auto written = co_await conn_->Write(bytes);
  if (!written.ok()) co_return written.error();
  co_return common::Status();
}

asio::awaitable<std::vector<FrameHeader>> FrameServer::Echo() {
  std::vector<FrameHeader> seen;
  while (true) {
    auto frame = co_await ReadFrame();
    if (!frame.ok()) co_return seen;
    seen.push_back(frame->header);
    const auto cmd = static_cast<MuxCmd>(frame->header.cmd);
    std::vector<std::byte> answer;
    if (cmd == MuxCmd::kPSH) answer = EncodeFrame(MuxCmd::kPSH, frame->header.sid, frame->payload);
    if (cmd == MuxCmd::kFIN) {
      fins_seen_.fetch_add(1);
      answer = EncodeFrame(MuxCmd::kFIN, frame->header.sid);
    }
    if (!answer.empty() && !(co_await SendRaw(std::move(answer))).ok()) co_return seen;
  }
}

}  // namespace zelto::j6::testing
