// WebSocket frames from the tunnel server and the messages they carry: the frame header checks, then the
// data frames joined into messages and inflated the way the path adapter does it, within its read limit.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "client/service/core/j6/websocket/ws_deflate.h"
#include "client/service/core/j6/websocket/ws_frame.h"

namespace {

constexpr std::size_t kReadLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::j6;
  auto rest = std::as_bytes(std::span(data, size));
  MessageInflater inflater;
  std::vector<std::byte> message;
  bool started = false;
  bool compressed = false;
  for (;;) {
    auto parsed = ParseServerFrameHeader(rest);
    if (!parsed || !*parsed) break;
    const WSFrameHeader header = **parsed;
    if (header.header_size + header.payload_size > rest.size()) break;
    const auto payload = rest.subspan(header.header_size, static_cast<std::size_t>(header.payload_size));
    rest = rest.subspan(header.header_size + payload.size());
    if (IsControl(header.opcode)) continue;
    const bool continuation = header.opcode == WSOpcode::kContinuation;
    if (continuation != started || (header.rsv1 && continuation)) break;
    if (!continuation) {
      started = true;
      compressed = header.rsv1;
    }
    if (message.size() + payload.size() > kReadLimit) break;
    message.insert(message.end(), payload.begin(), payload.end());
    if (!header.fin) continue;
    if (compressed) {
      auto inflated = inflater.Inflate(message, kReadLimit);
      if (inflated && inflated->size() > kReadLimit) __builtin_trap();
    }
    message.clear();
    started = false;
  }
  // The whole input as one compressed message too, with a small limit, and our own frames back.
  (void)inflater.Inflate(std::as_bytes(std::span(data, size)), 4096);
  std::vector<std::byte> frame;
  AppendClientFrame(frame, WSFrameHeader{}, WSMaskKey{}, std::as_bytes(std::span(data, size)));
  return 0;
}
