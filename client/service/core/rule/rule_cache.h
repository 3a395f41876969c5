// The rule cache: the rule text of each configuration, gzip-compressed (one member, default level), in the
// file cache under "rule_cache_<name>". Updates write it; reloads build the live rule set from it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/rule/rule_text.h"

namespace zelto::rule {

// The text stored for "global", and for a splitting configuration whose conversion failed while it had no
// entry yet: local, private and multicast ranges DIRECT, the rest to the configuration's fall-back target.
std::string_view GlobalRuleText();

// "rule_cache_" + name.
std::string RuleCacheKey(std::string_view name);

// Compresses `text` and replaces the configuration's entry; the compressor's or the file cache's error.
common::Status StoreCompressedRule(std::string_view name, std::string_view text);

// One gzip member at the default level.
common::Result<std::string> GzipCompress(std::string_view text);

// Reads one gzip member from memory. The header is checked when it is opened; damage further on is a read
// error after the bytes that decompressed cleanly.
class GzipReader final : public ByteReader {
 public:
  static common::Result<std::unique_ptr<GzipReader>> Open(std::string compressed);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  common::Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  struct Stream;
  explicit GzipReader(std::string compressed);
  std::string compressed_;
  std::unique_ptr<Stream> stream_;
  bool finished_ = false;
};

}  // namespace zelto::rule
