#include "client/service/core/j6/websocket/ws_deflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace zelto::j6 {
namespace {

// The largest scratch buffer an inflater keeps between messages.
constexpr std::size_t kScratchKeptBytes = 8 * 1024;

// The empty stored block a flushed deflate stream ends with; it goes off the wire and the receiver adds it.
constexpr std::array<std::byte, 4> kFlushTail = {std::byte{0x00}, std::byte{0x00}, std::byte{0xff},
                                                 std::byte{0xff}};

bool EndsWithFlushTail(std::span<const std::byte> bytes) {
  return bytes.size() >= kFlushTail.size() &&
         std::equal(kFlushTail.begin(), kFlushTail.end(), bytes.end() - kFlushTail.size());
}

}  // namespace

MessageDeflater::MessageDeflater() : level_buffer_(ISAL_DEF_LVL1_DEFAULT) {}
MessageDeflater::~MessageDeflater() = default;

bool MessageDeflater::Compress(std::span<const std::byte> message, std::vector<std::byte>& out) {
  // Stored blocks cost 5 bytes per 65,535; the rest covers the block and Huffman headers.
  out.resize(message.size() + message.size() / 1024 + 1024);
  isal_zstream stream;
  isal_deflate_stateless_init(&stream);
  stream.level = 1;
  stream.level_buf = level_buffer_.data();
  stream.level_buf_size = static_cast<std::uint32_t>(level_buffer_.size());
  stream.flush = FULL_FLUSH;  // byte-aligned, not final: a flushed message as the protocol has it
  stream.end_of_stream = 0;
  stream.next_in = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(message.data()));
  stream.avail_in = static_cast<std::uint32_t>(message.size());
  stream.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  stream.avail_out = static_cast<std::uint32_t>(out.size());
  if (isal_deflate_stateless(&stream) != COMP_OK || stream.avail_in != 0) return false;
  out.resize(out.size() - stream.avail_out);
  if (EndsWithFlushTail(out)) {
    out.resize(out.size() - kFlushTail.size());
  } else {
    // The output ends with a stored block, already byte-aligned: the empty block that flushes it starts
    // with one zero byte of its own before the four that go off the wire.
    out.push_back(std::byte{0x00});
  }
  return true;
}

namespace {
constexpr std::size_t kFirstPause = 64 * 1024;
constexpr std::size_t kLongestPause = 8 * 1024 * 1024;
}  // namespace

bool CompressionGate::ShouldTry(std::size_t size) {
  if (pause_left_ == 0) return true;
  pause_left_ -= std::min(pause_left_, size);
  return false;
}

bool CompressionGate::Keep(std::size_t size, std::size_t compressed_size) {
  // Worth it from a saving of one part in 32: less costs the receiver more inflating than it saves.
  if (compressed_size + size / 32 < size) {
    pause_ = 0;
    return true;
  }
  pause_ = std::clamp(2 * pause_, kFirstPause, kLongestPause);
  pause_left_ = pause_;
  return false;
}

struct MessageInflater::Stream {
  z_stream z{};
  bool ready = false;
};

MessageInflater::MessageInflater() : stream_(std::make_unique<Stream>()) {
  stream_->ready = inflateInit2(&stream_->z, -MAX_WBITS) == Z_OK;
}

MessageInflater::~MessageInflater() {
  if (stream_->ready) inflateEnd(&stream_->z);
}

common::Result<std::vector<std::byte>> MessageInflater::Inflate(std::span<const std::byte> payload,
                                                                std::size_t limit) {
  if (!stream_->ready || inflateReset(&stream_->z) != Z_OK)
    return common::Error("websocket: inflater unavailable");
  z_stream& z = stream_->z;
  // A message that failed may have left the scratch buffer large: it goes.
  if (scratch_.capacity() > 2 * kScratchKeptBytes) std::vector<std::byte>().swap(scratch_);
  std::vector<std::byte>& out = scratch_;
  out.clear();
  std::size_t produced = 0;
  // Room at first for about the message's own size, which is what data that did not compress needs.
  const std::size_t first_size = std::min(payload.size() + payload.size() / 8 + 1024, limit + 1);
  // The message, then the flush tail the sender took off.
  bool ended = false;  // a final block was inflated
  for (const std::span<const std::byte> input : {payload, std::span<const std::byte>(kFlushTail)}) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    while (z.avail_in > 0) {
      if (produced == out.size()) {
        if (out.size() > limit) return common::Error("websocket: read limit exceeded");
        out.resize(out.empty() ? first_size : std::min(2 * out.size(), limit + 1));
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      z.avail_out = static_cast<uInt>(out.size() - produced);
      const int rc = inflate(&z, Z_SYNC_FLUSH);
      produced = out.size() - z.avail_out;
      if (rc == Z_STREAM_END) {
        ended = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) return common::Error("websocket: invalid compressed data");
      if (rc == Z_BUF_ERROR && z.avail_out != 0) break;  // needs input it will not get
    }
  }
  // Unless the sender ended the stream, the flush tail must close the last block: anything else is a
  // message cut short or garbled.
  constexpr int kAtBlockBoundary = 128;
  if (!ended && (z.data_type & kAtBlockBoundary) == 0)
    return common::Error("websocket: invalid compressed data");
  if (produced > limit) return common::Error("websocket: read limit exceeded");
  if (out.size() <= kScratchKeptBytes) return std::vector<std::byte>(out.begin(), out.begin() + produced);
  // A large message leaves in the buffer it inflated into, without a copy.
  out.resize(produced);
  return std::exchange(scratch_, {});
}

}  // namespace zelto::j6
