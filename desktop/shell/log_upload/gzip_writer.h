// One gzip stream (RFC 1952) written piece by piece: deflate level 6 and a bare header (no file name,
// comment or extra field, modification time 0), so a large text is never held whole uncompressed.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace zelto::desktop {

class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Compresses the piece; returns the failure description, nothing on success.
  std::optional<std::string> write(std::string_view piece);
  // Ends the stream; returns the failure description, nothing on success.
  std::optional<std::string> finish();

  // The compressed bytes so far (the whole stream after finish).
  const std::string& data() const { return out_; }
  std::uint64_t input_size() const { return input_size_; }

 private:
  std::optional<std::string> run(std::string_view piece, int flush);

  z_stream stream_{};
  bool ready_ = false;
  std::uint64_t input_size_ = 0;
  std::string out_;
};

}  // namespace zelto::desktop
