// Per-message compression of the WebSocket path without context takeover in either direction: every
// message is compressed and inflated on its own.
//
//   MessageDeflater deflater;
//   std::vector<std::byte> payload;
//   if (deflater.Compress(message, payload)) ... send payload with RSV1 ...
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::j6 {

// Compresses at the fastest level (ISA-L's level 1, several times faster than zlib's on the
// incompressible bytes a tunnel mostly carries).
class MessageDeflater {
 public:
  MessageDeflater();
  ~MessageDeflater();
  MessageDeflater(const MessageDeflater&) = delete;
  MessageDeflater& operator=(const MessageDeflater&) = delete;

  // Replaces `out` with the message's compressed payload, the trailing 00 00 ff ff taken off. False when
  // the compressor fails, and the message then goes uncompressed.
  bool Compress(std::span<const std::byte> message, std::vector<std::byte>& out);

 private:
  std::vector<unsigned char> level_buffer_;
};

// Whether a message is worth compressing, learnt from the messages before it. A message that did not shrink
// enough sends the next ones uncompressed, untried, for a while that doubles with each further such message
// (from 64 KiB up to 8 MiB of messages); one that shrank ends the pause. Incompressible traffic (the
// encrypted and media streams a tunnel mostly carries) so costs neither side any compression work beyond
// a few per cent of probes.
class CompressionGate {
 public:
  // Whether to try compressing the next message, of `size` bytes.
  bool ShouldTry(std::size_t size);
  // A tried message's outcome; true when its compressed form is the one to send.
  bool Keep(std::size_t size, std::size_t compressed_size);

 private:
  std::size_t pause_ = 0;       // the length of the last pause
  std::size_t pause_left_ = 0;  // bytes still to send untried
};

class MessageInflater {
 public:
  MessageInflater();
  ~MessageInflater();
  MessageInflater(const MessageInflater&) = delete;
  MessageInflater& operator=(const MessageInflater&) = delete;

  // The message compressed in `payload`; fails on corrupt data or when it inflates beyond `limit` bytes.
  common::Result<std::vector<std::byte>> Inflate(std::span<const std::byte> payload, std::size_t limit);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
  // Where small messages inflate, kept from one to the next: most messages are a few bytes (a stream's
  // FIN, an answer of a few bytes), and each then takes from the heap only a vector of its own size.
  std::vector<std::byte> scratch_;
};

}  // namespace zelto::j6
