#include "desktop/shell/log_upload/gzip_writer.h"

#include <algorithm>
#include <climits>

namespace zelto::desktop {
namespace {
constexpr int kLevel = 6;
constexpr int kGzipWindowBits = 15 + 16;  // 32 KiB window, gzip wrapper
constexpr int kMemLevel = 8;
constexpr std::size_t kOutChunk = 16 * 1024;

std::string zlib_text(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  const char* text = zError(code);
  return text != nullptr ? text : "zlib error " + std::to_string(code);
}
}  // namespace

GzipWriter::GzipWriter() {
  // zlib writes the bare header by itself: no name, comment or extra field and modification time 0.
  ready_ = deflateInit2(&stream_, kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ready_) deflateEnd(&stream_);
}

std::optional<std::string> GzipWriter::run(std::string_view piece, int flush) {
  if (!ready_) return std::string("compressor could not be initialised");
  std::size_t offset = 0;
  do {
    const std::size_t take = std::min<std::size_t>(piece.size() - offset, UINT_MAX);
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data() + offset));
    stream_.avail_in = static_cast<uInt>(take);
    offset += take;
    const int step_flush = offset == piece.size() ? flush : Z_NO_FLUSH;
    int code;
    do {
      unsigned char chunk[kOutChunk];
      stream_.next_out = chunk;
      stream_.avail_out = static_cast<uInt>(kOutChunk);
      code = deflate(&stream_, step_flush);
      if (code == Z_STREAM_ERROR) return zlib_text(stream_, code);
      out_.append(reinterpret_cast<const char*>(chunk), kOutChunk - stream_.avail_out);
    } while (stream_.avail_out == 0 || (step_flush == Z_FINISH && code != Z_STREAM_END));
  } while (offset < piece.size());
  return std::nullopt;
}

std::optional<std::string> GzipWriter::write(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  input_size_ += piece.size();
  return run(piece, Z_NO_FLUSH);
}

std::optional<std::string> GzipWriter::finish() {
  return run({}, Z_FINISH);
}

}  // namespace zelto::desktop
