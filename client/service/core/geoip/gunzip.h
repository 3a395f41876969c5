// Streaming gzip decompression: bytes go in as they arrive, unpacked bytes go to a sink. Concatenated
// members are one stream.
#pragma once

#include <zlib.h>

#include <functional>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::geoip {

class Gunzip {
 public:
  using Sink = std::function<common::Status(std::string_view)>;

  explicit Gunzip(Sink sink);
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Unpacks `input`; fails on damaged data or when the sink fails (its error is returned as it is).
  common::Status Feed(std::string_view input);
  // After the last input byte: fails when the stream ended inside a member ("unexpected EOF") or held
  // nothing at all ("EOF").
  common::Status Finish() const;

  // Whether the first member's header has been read whole; errors before that are header errors.
  bool HeaderRead() const { return header_read_; }

 private:
  Sink sink_;
  z_stream stream_{};
  gz_header header_{};
  bool started_ = false;
  bool header_read_ = false;
  bool member_ended_ = false;
};

}  // namespace zelto::geoip
