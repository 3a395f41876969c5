#include "client/service/core/geoip/gunzip.h"

#include <array>
#include <stdexcept>

#include "client/service/common/net_errors.h"

namespace zelto::geoip {
namespace {

constexpr int kGzipOnly = 16 + MAX_WBITS;

}  // namespace

Gunzip::Gunzip(Sink sink) : sink_(std::move(sink)) {
  if (inflateInit2(&stream_, kGzipOnly) != Z_OK) throw std::bad_alloc();
  inflateGetHeader(&stream_, &header_);
}

Gunzip::~Gunzip() {
  inflateEnd(&stream_);
}

common::Status Gunzip::Feed(std::string_view input) {
  if (input.empty()) return {};
  started_ = true;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  std::array<char, 64 * 1024> out;
  while (true) {
    if (member_ended_) {
      if (stream_.avail_in == 0) return {};
      // Another member follows.
      inflateReset(&stream_);
      member_ended_ = false;
    }
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    header_read_ = header_read_ || header_.done == 1;
    const std::size_t produced = out.size() - stream_.avail_out;
    if (produced > 0) {
      if (auto written = sink_(std::string_view(out.data(), produced)); !written) return written;
    }
    if (rc == Z_STREAM_END) {
      member_ended_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) return {};  // everything given has been consumed
    if (rc != Z_OK) return common::Error(stream_.msg != nullptr ? stream_.msg : "invalid gzip data");
    if (stream_.avail_in == 0 && stream_.avail_out != 0) return {};
  }
}

common::Status Gunzip::Finish() const {
  if (!started_) return common::EndOfStream();
  if (!member_ended_) return common::UnexpectedEndOfStream();
  return {};
}

}  // namespace zelto::geoip
