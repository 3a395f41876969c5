/*
 * Turns a NetworkInfo into an ordered JSON object for the metrics document. Keys come out in
 * insertion order. The four interface fields are always written, and each description field only
 * when it is non-empty or non-zero.
 */
#include "client/service/core/network/network_provider.h"

namespace zelto::network {

nlohmann::ordered_json ToJson(const NetworkInfo& info) {
  nlohmann::ordered_json json;
  json["type"] = info.Type;
  json["interface_name"] = info.InterfaceName;
  json["interface_index"] = info.InterfaceIndex;
  json["routing_mark"] = info.RoutingMark;
  // An MTU or port of 0 counts as unset, so a default NetworkInfo gives only type, interface_name,
  // interface_index and routing_mark.
  if (!info.DeviceName.empty()) json["device_name"] = info.DeviceName;
  if (!info.VirtualIP.empty()) json["virtual_ip"] = info.VirtualIP;
  if (!info.VirtualDNS.empty()) json["virtual_dns"] = info.VirtualDNS;
  if (info.MTU != 0) json["mtu"] = info.MTU;
  if (info.ListenPort != 0) json["listen_port"] = info.ListenPort;
  if (!info.ListenAddr.empty()) json["listen_addr"] = info.ListenAddr;
  return json;
}

}  // namespace zelto::network
