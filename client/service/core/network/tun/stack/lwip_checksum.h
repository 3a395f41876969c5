// lwIP verifies the transport checksum of every segment it takes in, by our checksum routine
// (lwip_checksum.cpp). A segment whose checksum the kernel left partial (kVnetNeedsChecksum) never
// left this machine, and the kernel itself takes such segments as they are; summing 64 KiB only to
// fill in a checksum that lwIP then sums again would be the stack thread's largest cost. While a
// TrustedSegment lives, lwIP's sum over exactly that segment is answered from its pseudo-header, so
// the check passes without reading the bytes.
#pragma once

#include <cstddef>
#include <span>

#include "client/service/core/network/tun/stack/ip_packet.h"

namespace zelto::tun {

// Core lock held, around lwIP's input of the transport segment `segment` of `packet` (one contiguous
// buffer, as lwIP will sum it).
class TrustedSegment {
 public:
  TrustedSegment(const IpPacket& packet, std::span<const std::byte> segment);
  ~TrustedSegment();
  TrustedSegment(const TrustedSegment&) = delete;
  TrustedSegment& operator=(const TrustedSegment&) = delete;
};

// Core lock held, around tcp_write: lwIP sums the data it copies in, for a checksum the writer replaces
// with one the kernel finishes (packet_writer.h). While a SkippedDataSum lives, lwIP's sums are answered
// with 0 instead.
class SkippedDataSum {
 public:
  SkippedDataSum();
  ~SkippedDataSum();
  SkippedDataSum(const SkippedDataSum&) = delete;
  SkippedDataSum& operator=(const SkippedDataSum&) = delete;
};

}  // namespace zelto::tun
