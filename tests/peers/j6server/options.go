package main

import (
	"flag"
	"fmt"
	"net"
	"strconv"
	"strings"
	"time"
)

// serverOptions holds every flag of the server mode, including the fault knobs.
type serverOptions struct {
	wssAddrs, wsAddrs, rawAddrs string
	certFile, keyFile           string
	logFile                     string
	logMuxFrames, logWSFrames   bool

	echoAddr, sourceAddr, sinkAddr string
	allowNets                      []*net.IPNet
	hosts                          map[string]string

	muxKeepAlive, muxTimeout time.Duration

	// WebSocket handshake and heartbeat knobs.
	upgradeStatus      map[string]int // listener address (as given) or "" for all
	upgradeStatusCount int
	deflate            string // accept, off, bad
	badDeflateAnswer   string
	noPong             bool

	// Multiplexer knobs.
	silentAfter int // outbound frames let through before going silent; -1 never
	inject      string
	injectAfter int
	dropAfter   int64
	dropTime    time.Duration
	dropIndex   int
	dropMode    string
	pathWait    time.Duration

	// SOCKS5 knobs.
	socksVersion  int
	socksMethod   int
	socksReply    int
	socksUDPReply int
	socksAtyp     int
	socksStall    bool
	socksExtra    []byte
	udpSrcAtyp    string
}

func parseServerFlags(args []string) (*serverOptions, error) {
	o := &serverOptions{hosts: map[string]string{}}
	fs := flag.NewFlagSet("server", flag.ContinueOnError)
	fs.StringVar(&o.wssAddrs, "wss", "", "TLS WebSocket listeners, comma-separated host:port (port 0 picks one)")
	fs.StringVar(&o.wsAddrs, "ws", "", "plain WebSocket listeners, comma-separated")
	fs.StringVar(&o.rawAddrs, "raw", "", "plain TCP listeners carrying one multiplexer session per connection")
	fs.StringVar(&o.certFile, "cert", "", "server certificate chain (PEM), needed with -wss")
	fs.StringVar(&o.keyFile, "key", "", "server private key (PEM), needed with -wss")
	fs.StringVar(&o.logFile, "log", "-", "JSON-lines event log file, - for stdout")
	fs.BoolVar(&o.logMuxFrames, "log-frames", true, "log every multiplexer frame and UDP datagram")
	fs.BoolVar(&o.logWSFrames, "log-ws", true, "log every WebSocket frame received")
	fs.StringVar(&o.echoAddr, "echo", "", "also run a TCP+UDP echo target on this address")
	fs.StringVar(&o.sourceAddr, "source", "", "also run a TCP source target (8-byte big-endian count in, that many bytes out)")
	fs.StringVar(&o.sinkAddr, "sink", "", "also run a TCP sink target (8-byte count, then the bytes; answers the count)")
	allow := fs.String("allow", "", "extra CIDRs that CONNECT and UDP may reach (loopback is always allowed)")
	hosts := fs.String("hosts", "", "name=ip pairs, comma-separated, for domain-name targets (localhost is built in)")
	fs.DurationVar(&o.muxKeepAlive, "mux-keepalive", 5*time.Second, "interval of the server's NOP frames")
	fs.DurationVar(&o.muxTimeout, "mux-timeout", 30*time.Second, "server closes a session that sent nothing for this long")
	status := fs.String("upgrade-status", "", "answer upgrades with this HTTP status instead of 101; CODE or ADDR=CODE,... per listener")
	fs.IntVar(&o.upgradeStatusCount, "upgrade-status-count", 0, "refuse only the first N upgrades (0: all)")
	fs.StringVar(&o.deflate, "deflate", "accept", "permessage-deflate answer: accept, off (never negotiated) or bad")
	fs.StringVar(&o.badDeflateAnswer, "bad-deflate-answer", "permessage-deflate", "extension answer sent with -deflate bad")
	fs.BoolVar(&o.noPong, "no-pong", false, "never answer WebSocket pings")
	silent := fs.Bool("silent", false, "send no data after the handshake (pongs still go out unless -no-pong)")
	fs.IntVar(&o.silentAfter, "silent-after", -1, "go silent after this many outbound multiplexer frames (-1: never)")
	fs.StringVar(&o.inject, "inject", "", "frame to inject: server-syn, bad-version, bad-cmd, upd (after the SOCKS5 reply of stream -inject-after), psh-closed (after each client FIN)")
	fs.IntVar(&o.injectAfter, "inject-after", 1, "inject after the SOCKS5 reply of this stream of the session (1: first)")
	fs.Int64Var(&o.dropAfter, "drop-path-after", 0, "drop path -drop-path-index of each session after it carried this many data bytes (0: never)")
	fs.DurationVar(&o.dropTime, "drop-path-time", 0, "drop path -drop-path-index this long after it joined (0: never)")
	fs.IntVar(&o.dropIndex, "drop-path-index", 0, "which path of a session to drop (0: the first)")
	fs.StringVar(&o.dropMode, "drop-mode", "close", "how to drop: close (WebSocket close frame, drains) or reset (TCP reset)")
	fs.DurationVar(&o.pathWait, "path-wait", 30*time.Second, "how long a server write waits for a path when a session has none")
	fs.IntVar(&o.socksVersion, "socks-version", 5, "version byte of the SOCKS5 answers")
	fs.IntVar(&o.socksMethod, "socks-method", 0, "method byte chosen in the SOCKS5 greeting answer (255 refuses)")
	fs.IntVar(&o.socksReply, "socks-reply", 0, "reply code for CONNECT (non-zero refuses without dialling)")
	fs.IntVar(&o.socksUDPReply, "socks-udp-reply", 0, "reply code for UDP ASSOCIATE")
	fs.IntVar(&o.socksAtyp, "socks-atyp", 1, "bound address type in replies: 1, 3 or 4; other values are sent as given")
	fs.BoolVar(&o.socksStall, "socks-stall", false, "never answer SOCKS5 requests")
	extra := fs.String("socks-extra", "", "hex bytes appended to a successful reply in the same write")
	fs.StringVar(&o.udpSrcAtyp, "udp-src-atyp", "ip", "source address in UDP datagrams to the client: ip (1 or 4), domain (3, the IP as text), ipv6 (4, v4-mapped)")
	if err := fs.Parse(args); err != nil {
		return nil, err
	}
	if *silent {
		o.silentAfter = 0
	}
	var err error
	if o.allowNets, err = parseCIDRs(*allow); err != nil {
		return nil, err
	}
	if err = parsePairs(*hosts, o.hosts); err != nil {
		return nil, err
	}
	if o.upgradeStatus, err = parseStatus(*status); err != nil {
		return nil, err
	}
	if o.socksExtra, err = parseHex(*extra); err != nil {
		return nil, err
	}
	if o.wssAddrs == "" && o.wsAddrs == "" && o.rawAddrs == "" {
		return nil, fmt.Errorf("no listener: give -wss, -ws or -raw")
	}
	if o.wssAddrs != "" && (o.certFile == "" || o.keyFile == "") {
		return nil, fmt.Errorf("-wss needs -cert and -key")
	}
	switch o.deflate {
	case "accept", "off", "bad":
	default:
		return nil, fmt.Errorf("-deflate must be accept, off or bad")
	}
	switch o.dropMode {
	case "close", "reset":
	default:
		return nil, fmt.Errorf("-drop-mode must be close or reset")
	}
	return o, nil
}

func splitList(s string) []string {
	var out []string
	for _, p := range strings.Split(s, ",") {
		if p = strings.TrimSpace(p); p != "" {
			out = append(out, p)
		}
	}
	return out
}

func parseCIDRs(s string) ([]*net.IPNet, error) {
	var out []*net.IPNet
	for _, p := range splitList(s) {
		_, n, err := net.ParseCIDR(p)
		if err != nil {
			return nil, fmt.Errorf("-allow: %w", err)
		}
		out = append(out, n)
	}
	return out, nil
}

func parsePairs(s string, into map[string]string) error {
	for _, p := range splitList(s) {
		k, v, ok := strings.Cut(p, "=")
		if !ok {
			return fmt.Errorf("expected name=value, got %q", p)
		}
		into[strings.ToLower(k)] = v
	}
	return nil
}

func parseStatus(s string) (map[string]int, error) {
	out := map[string]int{}
	for _, p := range splitList(s) {
		addr, code, ok := strings.Cut(p, "=")
		if !ok {
			addr, code = "", p
		}
		n, err := strconv.Atoi(code)
		if err != nil || n < 100 || n > 999 {
			return nil, fmt.Errorf("-upgrade-status: bad code %q", code)
		}
		out[addr] = n
	}
	return out, nil
}

func parseHex(s string) ([]byte, error) {
	s = strings.ReplaceAll(s, " ", "")
	if len(s)%2 != 0 {
		return nil, fmt.Errorf("odd hex length")
	}
	b := make([]byte, len(s)/2)
	for i := range b {
		v, err := strconv.ParseUint(s[2*i:2*i+2], 16, 8)
		if err != nil {
			return nil, fmt.Errorf("bad hex: %w", err)
		}
		b[i] = byte(v)
	}
	return b, nil
}

// parseTargetFlags reads the flags of the targets mode: echo, source and sink addresses.
func parseTargetFlags(args []string) ([3]string, error) {
	var a [3]string
	fs := flag.NewFlagSet("targets", flag.ContinueOnError)
	fs.StringVar(&a[0], "echo", "", "TCP+UDP echo target address")
	fs.StringVar(&a[1], "source", "", "TCP source target address")
	fs.StringVar(&a[2], "sink", "", "TCP sink target address")
	if err := fs.Parse(args); err != nil {
		return a, err
	}
	if a == [3]string{} {
		return a, fmt.Errorf("give -echo, -source or -sink")
	}
	return a, nil
}
