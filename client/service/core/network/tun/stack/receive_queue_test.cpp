// The received bytes of a connection in lwIP's buffers: read in place or copied, in order across
// buffers and chains, and each chain handed back only once all of it is acknowledged.
#include "client/service/core/network/tun/stack/receive_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelto::tun {
namespace {

// A chain of one buffer per text.
pbuf* Chain(const std::vector<std::string>& texts) {
  pbuf* chain = nullptr;
  for (const std::string& text : texts) {
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(text.size()), PBUF_RAM);
    pbuf_take(p, text.data(), static_cast<u16_t>(text.size()));
    if (chain == nullptr) {
      chain = p;
    } else {
      pbuf_cat(chain, p);
    }
  }
  return chain;
}

std::vector<std::string> Texts(const ReceiveQueue::Pieces& pieces) {
  std::vector<std::string> texts;
  for (const auto piece : pieces)
    texts.emplace_back(reinterpret_cast<const char*>(piece.data()), piece.size());
  return texts;
}

void FreeAll(const std::vector<pbuf*>& chains) {
  for (pbuf* p : chains) pbuf_free(p);
}

TEST(ReceiveQueueTest, ReadsInPlaceAcrossBuffersAndChains) {
  ReceiveQueue queue;
  EXPECT_EQ(queue.Push(Chain({"ab", "cde"})), 5u);
  EXPECT_EQ(queue.Push(Chain({"fgh"})), 3u);
  EXPECT_EQ(queue.Push(Chain({"ijklm"})), 5u);
  struct Read {
    std::size_t limit, max_pieces;
    std::vector<std::string> pieces;
  };
  for (const Read& read : {Read{1, 8, {"a"}}, Read{3, 8, {"b", "cd"}}, Read{100, 2, {"e", "fgh"}},
                           Read{4, 8, {"ijkl"}}, Read{100, 8, {"m"}}, Read{100, 8, {}}}) {
    EXPECT_EQ(Texts(queue.ReadPieces(read.limit, read.max_pieces)), read.pieces) << read.limit;
  }
  EXPECT_FALSE(queue.HasUnread());
  EXPECT_EQ(queue.Push(Chain({"no"})), 2u);
  EXPECT_TRUE(queue.HasUnread());
  std::string copied(4, '.');
  EXPECT_EQ(queue.ReadInto(std::as_writable_bytes(std::span(copied))), 2u);
  EXPECT_EQ(copied, "no..");
}

// Chains go back in order, each once every byte of it is acknowledged, whatever the reads' sizes; the
// queue's own list is compacted on the way.
TEST(ReceiveQueueTest, HandsChainsBackOnceAllOfThemIsAcknowledged) {
  constexpr int kChains = 100;
  ReceiveQueue queue;
  std::string sent, received;
  std::size_t acknowledged = 0, handed_back = 0;
  for (int i = 0; i < kChains; ++i) {
    const std::string a = std::to_string(i % 10), b = "-" + std::to_string(i) + ";";
    queue.Push(Chain({a, b}));
    sent += a + b;
    std::string buffer(i % 7, '.');  // reads of 0 to 6 bytes, behind the chains' ends
    const std::size_t n = queue.ReadInto(std::as_writable_bytes(std::span(buffer)));
    received += buffer.substr(0, n);
    queue.Acknowledge(n);
    acknowledged += n;
    const auto done = queue.TakeDone();
    handed_back += done.size();
    FreeAll(done);
    std::size_t whole = 0, chain_end = 0;
    for (int j = 0; j <= i; ++j) {
      chain_end += 1 + ("-" + std::to_string(j) + ";").size();
      whole += chain_end <= acknowledged;
    }
    ASSERT_EQ(handed_back, whole) << i;
  }
  for (auto pieces = queue.ReadPieces(1000, 1000); !pieces.empty(); pieces = queue.ReadPieces(1000, 1000)) {
    for (const std::string& text : Texts(pieces)) {
      received += text;
      queue.Acknowledge(text.size());
    }
  }
  EXPECT_EQ(received, sent);
  const auto done = queue.TakeDone();
  EXPECT_EQ(handed_back + done.size(), std::size_t{kChains});
  FreeAll(done);
}

}  // namespace
}  // namespace zelto::tun
