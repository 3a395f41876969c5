/*
 * Implements GetInfo by merging two sources into one NetworkInfo: the capture package supplies the
 * device, virtual addresses and MTU, and the interface-bound dialer supplies interface name, index
 * and routing mark.
 */
#include "client/service/core/network/tun_provider.h"

#include <utility>

namespace zelto::network {

TUNProvider::TUNProvider(CapturePackage& capture, std::function<tun::DialerInfo()> dialer_info)
    : capture_(capture), dialer_info_(std::move(dialer_info)) {}

// Both sources are queried on every call, so the answer follows later changes to either.
NetworkInfo TUNProvider::GetInfo() {
  const TUNInfo tun = capture_.GetTUNInfo();
  const tun::DialerInfo dialer = dialer_info_();
  NetworkInfo info;
  info.Type = kTUNProviderType;
  info.InterfaceName = dialer.InterfaceName;
  info.InterfaceIndex = dialer.InterfaceIndex;
  info.RoutingMark = dialer.RoutingMark;
  info.DeviceName = tun.DeviceName;
  info.VirtualIP = tun.VirtualIP;
  info.VirtualDNS = tun.VirtualDNS;
  info.MTU = tun.MTU;
  return info;
}

}  // namespace zelto::network
