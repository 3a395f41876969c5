/*
 * Streams a compressed HTTP body through zlib. For picks gzip, deflate or no decoder from the
 * Content-Encoding value. Feed pushes each arriving piece through inflate and hands every decoded
 * block to the sink, and Finish reports a stream that never reached its end. For deflate, the
 * first byte of the first non-empty Feed decides between the zlib wrapper and raw deflate, and the
 * stream is set up again for raw. Once the compressed stream has ended, later input is ignored.
 */
#include "client/service/common/http/content_decoder.h"

#include <array>
#include <new>

#include "client/service/common/format.h"

namespace zelto::common::http {
namespace {

// Window bits for inflateInit2: adding 16 makes zlib expect a gzip header, the plain value a zlib
// header, and a negative value raw deflate with no header.
constexpr int kGzipWindow = 16 + MAX_WBITS;
constexpr int kZlibWindow = MAX_WBITS;
constexpr int kRawWindow = -MAX_WBITS;

// Encodings compare without case and without surrounding spaces or tabs, so " GZIP " becomes
// "gzip".
std::string Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<ContentDecoder>> ContentDecoder::For(std::string_view content_encoding, Sink sink) {
  const std::string encoding = Trimmed(content_encoding);
  // A null decoder with no error: the caller takes the body bytes as they come.
  if (encoding.empty() || encoding == "identity") return std::unique_ptr<ContentDecoder>();
  if (encoding == "gzip" || encoding == "x-gzip") {
    return std::unique_ptr<ContentDecoder>(new ContentDecoder(true, std::move(sink)));
  }
  if (encoding == "deflate")
    return std::unique_ptr<ContentDecoder>(new ContentDecoder(false, std::move(sink)));
  return Errorf("unsupported content encoding %q", encoding);
}

ContentDecoder::ContentDecoder(bool gzip, Sink sink) : sink_(std::move(sink)), gzip_(gzip) {
  if (inflateInit2(&stream_, gzip ? kGzipWindow : kZlibWindow) != Z_OK) throw std::bad_alloc();
}

ContentDecoder::~ContentDecoder() {
  inflateEnd(&stream_);
}

Status ContentDecoder::Feed(std::string_view input) {
  if (input.empty()) return {};
  if (ended_) return {};  // whatever follows the compressed stream is padding
  if (!started_ && !gzip_) {
    // A deflate body without the zlib header is raw deflate: the first byte tells them apart.
    const auto first = static_cast<unsigned char>(input.front());
    // The low four bits of a zlib header's first byte hold the compression method; any value other
    // than Z_DEFLATED means there is no zlib header.
    if ((first & 0x0f) != Z_DEFLATED) {
      inflateEnd(&stream_);
      // The state is zeroed before it is set up again, so inflateInit2 starts from fresh fields.
      stream_ = z_stream{};
      if (inflateInit2(&stream_, kRawWindow) != Z_OK) throw std::bad_alloc();
    }
  }
  started_ = true;
  return Inflate(input);
}

Status ContentDecoder::Inflate(std::string_view input) {
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream_.avail_in = static_cast<uInt>(input.size());
  // Each pass decodes into this fixed buffer and passes it to the sink, so one input piece may
  // give several sink calls.
  std::array<char, 32 * 1024> out;
  while (!ended_) {
    stream_.next_out = reinterpret_cast<Bytef*>(out.data());
    stream_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress was possible with these buffers, so it ends the loop
    // rather than failing.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return Errorf("invalid %s body: %s", gzip_ ? "gzip" : "deflate",
                    stream_.msg != nullptr ? stream_.msg : "damaged data");
    }
    const std::size_t produced = out.size() - stream_.avail_out;
    if (produced > 0) {
      if (auto written = sink_(std::string_view(out.data(), produced)); !written) return written;
    }
    if (rc == Z_STREAM_END) ended_ = true;
    // Stop when zlib wants more input: either it made no progress, or the input is used up while
    // output room is left (a full output buffer may mean more output is pending).
    if (rc == Z_BUF_ERROR || (stream_.avail_in == 0 && stream_.avail_out != 0)) break;
  }
  return {};
}

Status ContentDecoder::Finish() const {
  // Input that was never fed, such as an empty body, is not an error.
  if (started_ && !ended_) return Errorf("%s body cut short", gzip_ ? "gzip" : "deflate");
  return {};
}

}  // namespace zelto::common::http
