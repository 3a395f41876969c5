// A check that readers of JSON from outside keep to the nesting bound: a document nested as deeply as the
// bound allows is read, one level more is refused, and so is one 100,000 levels deep (whose copy or printing
// would otherwise overflow the stack).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/service/common/json_nesting.h"

namespace zelto::testing {

// One reader: a document it reads, with a deep value `above` levels below the top in a place the reader
// ignores or copies, and whether the reader took a document.
struct NestingReader {
  const char* name;
  std::size_t above;
  std::function<std::string(const std::string& deep_value)> document;
  std::function<bool(const std::string& text)> reads;
};

inline void ExpectNestingBoundKept(const std::vector<NestingReader>& readers) {
  using common::kMaxJSONNesting;
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  for (const NestingReader& reader : readers) {
    const auto document = [&](std::size_t levels) { return reader.document(nested(levels - reader.above)); };
    EXPECT_TRUE(reader.reads(document(kMaxJSONNesting))) << reader.name;
    EXPECT_FALSE(reader.reads(document(kMaxJSONNesting + 1))) << reader.name;
    EXPECT_FALSE(reader.reads(document(100'000))) << reader.name;
  }
}

}  // namespace zelto::testing
