// Undoes an answer's Content-Encoding as the body arrives: gzip, or deflate (zlib-wrapped, or raw as some
// servers send it). Unpacked bytes go to a sink.
#pragma once

#include <zlib.h>

#include <functional>
#include <memory>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common::http {

class ContentDecoder {
 public:
  using Sink = std::function<Status(std::string_view)>;

  // Null for an identity (or absent) encoding; an error for one we did not ask for.
  static Result<std::unique_ptr<ContentDecoder>> For(std::string_view content_encoding, Sink sink);

  ~ContentDecoder();
  ContentDecoder(const ContentDecoder&) = delete;
  ContentDecoder& operator=(const ContentDecoder&) = delete;

  // Fails on damaged data, or with the sink's own error when the sink fails.
  Status Feed(std::string_view input);
  // After the last byte: fails when the compressed stream was cut short.
  Status Finish() const;

 private:
  ContentDecoder(bool gzip, Sink sink);
  Status Inflate(std::string_view input);

  Sink sink_;
  const bool gzip_;
  z_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
};

}  // namespace zelto::common::http
