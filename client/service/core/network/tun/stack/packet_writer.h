// Writes the stack's outgoing packets to the adapter, each behind its virtio-net header, straight from
// lwIP's buffers and on a thread of its own (adapter_writer.h). While the stack thread gathers (one pass
// of its loop), packets wait, and each run of consecutive segments of one TCP connection leaves as one
// segment of up to 64 KiB that the kernel splits where needed: one write and one pass through the
// kernel's receive path per run instead of per packet. A TCP segment larger than the link's MTU leaves
// the same way, for the kernel to cut at the link's segment size.
//
// Every TCP segment with data leaves with its checksum left for the kernel to finish (only the
// pseudo-header's sum in place), so lwIP need not sum the data it sends (lwip_checksum.h).
//
// Several writing threads share the adapter, so that the kernel's receive work for many connections
// runs on several cores. Every packet of one connection or flow goes to the same thread, which keeps
// them in order; new flows are dealt to the threads in turn. A flush wakes only the first thread it hands
// packets to; that one wakes the others before it writes (adapter_writer.h), so the stack thread pays
// for one wake-up per flush however many connections it served.
//
// Only ever called under lwIP's core lock, which also orders gathering against lwIP's own thread; the
// buffers of written packets are released at the next Flush.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/service/core/network/tun/stack/adapter_writer.h"
#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {

class PacketWriter {
 public:
  // `mtu`: the link's. `threads`: writing threads, at least one.
  PacketWriter(int fd, int mtu, std::size_t threads = 1);
  ~PacketWriter();  // Stop
  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Writes the packet `p` (lwIP keeps its buffers' headers in the first one), or holds a reference to
  // it while gathering.
  void Write(pbuf* p);
  // Holds later writes until Flush.
  void Gather() {
    gathering_ = true;
    gathered_bytes_ = 0;
  }
  // Bytes written since Gather, whether held or flushed already.
  std::size_t GatheredBytes() const { return gathered_bytes_; }
  // Hands what was held to the writing thread and stops holding. `spare_time`: the caller has little
  // else to do, so it writes small batches of bare acknowledgements itself too (packet_writer.cpp).
  void Flush(bool spare_time = false);
  // Writes what was handed over, ends the writing thread and releases every buffer; later packets are
  // dropped. Idempotent.
  void Stop();

 private:
  struct Held {
    pbuf* p = nullptr;                // referenced until written
    std::span<const std::byte> head;  // the first buffer's bytes as written
    std::size_t len = 0;              // the whole packet's
  };
  struct Segment;
  // The thread of the packet's flow; a new flow gets the next one.
  std::size_t ThreadFor(const Held& held);
  // A writing thread's batches are taken: wakes the other threads with batches waiting.
  void WakeOthers(std::size_t thread);
  void StartRecord(std::size_t thread);
  void WritePlain(const Held& held);
  void WriteSegments(std::span<const Segment> run, std::size_t payload_bytes);
  void AddHeader(const void* bytes, std::size_t len);
  void AppendData(const Held& held, std::size_t from);
  void EndRecord();
  void ReleaseWritten();

  const std::size_t mtu_;
  std::vector<std::unique_ptr<AdapterWriter>> adapters_;
  bool gathering_ = false;
  bool stopped_ = false;
  std::vector<Held> packets_;
  std::size_t held_bytes_ = 0;
  std::size_t gathered_bytes_ = 0;
  std::vector<std::unique_ptr<AdapterWriter::Batch>> filling_;  // Flush's, one per thread it writes to
  AdapterWriter::Batch* batch_ = nullptr;                       // the one the current record goes to
  std::vector<Segment> run_;                                    // Flush's, kept for its room
  std::vector<std::unique_ptr<AdapterWriter::Batch>> spare_;
  std::unordered_map<std::string, std::size_t> flow_threads_;  // by version, addresses and ports
  std::size_t next_thread_ = 0;
};

}  // namespace zelto::tun
