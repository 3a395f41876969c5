// The one way this library includes lwIP: Debian's stock build, whose option header declares its lock
// functions without C linkage, so everything sits inside one extern "C" block. The layout of the globals
// our input routine fills depends on that build's options, hence the checks below.
#pragma once

extern "C" {
#include <lwip/opt.h>
// Keep lwip/opt.h first: it pulls in the distribution's option header the rest depends on.
#include <lwip/icmp.h>
#include <lwip/icmp6.h>
#include <lwip/inet_chksum.h>
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip4.h>
#include <lwip/ip6.h>
#include <lwip/ip6_zone.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

static_assert(LWIP_VERSION_MAJOR == 2 && LWIP_VERSION_MINOR == 1 && LWIP_VERSION_REVISION == 3,
              "built against lwIP 2.1.3 only: our input routine fills its private globals");
static_assert(NO_SYS == 0 && LWIP_TCPIP_CORE_LOCKING == 1, "the stack thread relies on core locking");
static_assert(LWIP_IPV4 && LWIP_IPV6 && LWIP_TCP && LWIP_UDP && LWIP_ICMP && LWIP_ICMP6);
static_assert(IP_FRAG && LWIP_IPV6_FRAG, "replies larger than the MTU are fragmented by lwIP");
static_assert(MEMP_MEM_MALLOC, "pcb counts are bounded by our own tables, not by lwIP pools");
