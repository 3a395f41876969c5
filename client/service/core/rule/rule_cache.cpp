#include "client/service/core/rule/rule_cache.h"

#include <zlib.h>

#include <climits>

#include "client/service/common/file_cache.h"
#include "client/service/common/format.h"
#include "client/service/common/net_errors.h"
#include "client/service/core/rule/engine.h"
#include "client/service/core/rule/rule_configs.h"

namespace zelto::rule {
namespace {

constexpr std::string_view kGlobalRuleText =
    "[name=本地IP, rule=IP-CIDR, target=DIRECT]\n"
    "127.0.0.0/8\n"
    "::1/128\n"
    "169.254.0.0/16\n"
    "10.0.0.0/8\n"
    "172.16.0.0/12\n"
    "192.168.0.0/16\n"
    "224.0.0.0/4\n"
    "fe80::/10\n"
    "fc00::/7\n"
    "\n"
    "[name=全局代理, rule=DOMAIN, target=PROXY]\n"
    "# 默认全局代理\n";

// windowBits 15 with 16 added: a gzip wrapper instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
// Magic bytes and the deflate method: the start of every gzip member.
constexpr unsigned char kGzipMagic[] = {0x1f, 0x8b, 0x08};
constexpr std::size_t kGzipHeaderSize = 10;

Bytef* AsBytes(const char* data) {
  return reinterpret_cast<Bytef*>(const_cast<char*>(data));
}

}  // namespace

std::string_view GlobalRuleText() {
  return kGlobalRuleText;
}

std::string RuleCacheKey(std::string_view name) {
  return "rule_cache_" + std::string(name);
}

common::Result<std::string> GzipCompress(std::string_view text) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return common::Error("gzip: cannot start the compressor");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = AsBytes(text.data());
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = AsBytes(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return common::Errorf("gzip: compression failed (%d)", result);
  return out;
}

common::Status StoreCompressedRule(std::string_view name, std::string_view text) {
  auto compressed = GzipCompress(text);
  if (!compressed) return compressed.error();
  return common::FileCacheSet(RuleCacheKey(name), *compressed);
}

struct GzipReader::Stream {
  z_stream z{};
};

GzipReader::GzipReader(std::string compressed)
    : compressed_(std::move(compressed)), stream_(std::make_unique<Stream>()) {}

GzipReader::~GzipReader() {
  inflateEnd(&stream_->z);
}

common::Result<std::unique_ptr<GzipReader>> GzipReader::Open(std::string compressed) {
  if (compressed.empty()) return common::EndOfStream();
  if (compressed.size() < kGzipHeaderSize) return common::UnexpectedEndOfStream();
  if (compressed.compare(0, sizeof kGzipMagic, reinterpret_cast<const char*>(kGzipMagic),
                         sizeof kGzipMagic) != 0) {
    return common::Error("gzip: invalid header");
  }
  std::unique_ptr<GzipReader> reader(new GzipReader(std::move(compressed)));
  z_stream& z = reader->stream_->z;
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return common::Error("gzip: cannot start the decompressor");
  z.next_in = AsBytes(reader->compressed_.data());
  z.avail_in = static_cast<uInt>(reader->compressed_.size());
  return reader;
}

common::Result<std::size_t> GzipReader::Read(std::span<char> buffer) {
  if (finished_ || buffer.empty()) return std::size_t{0};
  z_stream& z = stream_->z;
  z.next_out = AsBytes(buffer.data());
  const auto room = static_cast<uInt>(std::min<std::size_t>(buffer.size(), UINT_MAX));
  z.avail_out = room;
  for (;;) {
    const int result = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = room - z.avail_out;
    if (result == Z_STREAM_END) {
      finished_ = true;
      return produced;
    }
    // Clean bytes come first; a damaged stream keeps failing, so the next read reports it.
    if (produced > 0) return produced;
    if (result == Z_OK) continue;  // input consumed (a header, say) without output yet
    if (result == Z_BUF_ERROR) return common::UnexpectedEndOfStream();
    return common::Errorf("gzip: %s", z.msg != nullptr ? z.msg : "corrupt input");
  }
}

common::Result<std::unique_ptr<RuleSet>> LoadCachedRules(std::string_view name) {
  const RuleConfig* config = FindRuleConfig(name);
  auto entry = common::FileCacheGet(RuleCacheKey(name));
  if (!entry) return common::Errorf("规则缓存不存在: %s, %v", name, entry.error());
  auto reader = GzipReader::Open(std::move(*entry));
  if (!reader) return common::Errorf("解压规则失败: %v", reader.error());
  return NewRuleSet(**reader, config);
}

}  // namespace zelto::rule
