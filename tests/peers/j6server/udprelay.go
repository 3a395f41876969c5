package main

import (
	"net"

	"github.com/xtaci/smux"
)

// UDP inside a stream: every frame is one datagram,
//
//	00 00 | frag 00 | atyp | addr | port (BE) | payload
//
// No length field: the frame boundary ends the datagram, so each datagram to the client goes out
// in one stream write (one frame while it fits in 32768 bytes).
func serveUDP(s *muxSession, st *smux.Stream, req socksRequest, rec Record) {
	o := s.opts
	code := byte(o.socksUDPReply)
	var pc *net.UDPConn
	if code == 0 {
		var err error
		if pc, err = net.ListenUDP("udp", nil); err != nil {
			rec["listen_err"] = err.Error()
			code = 1
		}
	}
	rec["reply"] = code
	elog.Log("socks", rec)
	if _, err := st.Write(socksReply(o, code)); err != nil || code != 0 {
		if pc != nil {
			pc.Close()
		}
		return
	}
	defer pc.Close()
	s.streamReplied(st.ID())
	go udpToStream(s, st, pc)

	buf := make([]byte, 65536)
	for {
		n, err := st.Read(buf) // one read is at most one frame: one datagram
		if err != nil {
			return
		}
		dst, payload, why := parseDatagram(o, buf[:n])
		r := Record{"session": s.id, "sid": st.ID(), "dir": "out", "len": len(payload), "unit": n}
		if why != "" {
			r["dropped"] = why
			elog.Log("udp", r)
			continue
		}
		r["dst"] = dst.String()
		if elog.muxFrames {
			elog.Log("udp", r)
		}
		pc.WriteToUDP(payload, dst)
	}
}

// parseDatagram checks one unit from the client; a non-empty reason means drop it.
func parseDatagram(o *serverOptions, b []byte) (*net.UDPAddr, []byte, string) {
	if len(b) < 4 {
		return nil, nil, "short header"
	}
	if b[2] != 0 {
		return nil, nil, "fragment"
	}
	if b[0] != 0 || b[1] != 0 {
		return nil, nil, "reserved bytes"
	}
	var host string
	rest := b[4:]
	switch b[3] {
	case 1, 4:
		l := map[byte]int{1: 4, 4: 16}[b[3]]
		if len(rest) < l+2 {
			return nil, nil, "short address"
		}
		host, rest = net.IP(rest[:l]).String(), rest[l:]
	case 3:
		if len(rest) < 1 || len(rest) < 1+int(rest[0])+2 {
			return nil, nil, "short address"
		}
		host, rest = string(rest[1:1+int(rest[0])]), rest[1+int(rest[0]):]
	default:
		return nil, nil, "address type"
	}
	port := uint16(rest[0])<<8 | uint16(rest[1])
	addr, code := resolveTarget(o, host, port)
	if code != 0 {
		return nil, nil, "target not allowed"
	}
	return addr, rest[2:], ""
}

func udpToStream(s *muxSession, st *smux.Stream, pc *net.UDPConn) {
	buf := make([]byte, 65536)
	for {
		n, from, err := pc.ReadFromUDP(buf)
		if err != nil {
			return
		}
		unit := append(udpHeader(s.opts.udpSrcAtyp, from), buf[:n]...)
		if len(unit) > maxFramePayload {
			// It would span two frames and shift every later datagram at the client.
			elog.Log("udp", Record{"session": s.id, "sid": st.ID(), "dir": "in", "src": from.String(),
				"len": n, "unit": len(unit), "dropped": "larger than one frame"})
			continue
		}
		if elog.muxFrames {
			elog.Log("udp", Record{"session": s.id, "sid": st.ID(), "dir": "in", "src": from.String(),
				"len": n, "unit": len(unit)})
		}
		if _, err := st.Write(unit); err != nil {
			return
		}
	}
}

// udpHeader writes the datagram's source in the configured form.
func udpHeader(mode string, from *net.UDPAddr) []byte {
	h := []byte{0, 0, 0}
	ip4 := from.IP.To4()
	switch {
	case mode == "domain":
		t := from.IP.String()
		h = append(append(append(h, 3, byte(len(t))), t...))
	case mode == "ipv6" || ip4 == nil:
		h = append(append(h, 4), from.IP.To16()...)
	default:
		h = append(append(h, 1), ip4...)
	}
	return append(h, byte(from.Port>>8), byte(from.Port))
}
