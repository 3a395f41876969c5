package main

import (
	"encoding/binary"
	"fmt"
	"io"
	"net"
	"strconv"
	"time"

	"github.com/xtaci/smux"
)

// SOCKS5 (RFC 1928) as the tunnel client speaks it at the start of every stream:
//
//	greeting  05 n methods...            answer 05 method
//	request   05 cmd 00 atyp addr port   cmd 01 CONNECT, 03 UDP ASSOCIATE
//	reply     05 code 00 atyp addr port
const (
	socksCmdConnect = 1
	socksCmdUDP     = 3
)

type socksRequest struct {
	cmd, atyp byte
	host      string
	port      uint16
}

func (r socksRequest) target() string { return net.JoinHostPort(r.host, strconv.Itoa(int(r.port))) }

func readGreeting(st io.Reader) ([]byte, error) {
	var hdr [2]byte
	if _, err := io.ReadFull(st, hdr[:]); err != nil {
		return nil, err
	}
	if hdr[0] != 5 {
		return nil, fmt.Errorf("greeting version %d", hdr[0])
	}
	methods := make([]byte, hdr[1])
	_, err := io.ReadFull(st, methods)
	return methods, err
}

func readRequest(st io.Reader) (req socksRequest, err error) {
	var h [4]byte
	if _, err = io.ReadFull(st, h[:]); err != nil {
		return
	}
	if h[0] != 5 {
		return req, fmt.Errorf("request version %d", h[0])
	}
	req.cmd, req.atyp = h[1], h[3]
	if req.host, err = readSocksAddr(st, req.atyp); err != nil {
		return
	}
	var p [2]byte
	if _, err = io.ReadFull(st, p[:]); err != nil {
		return
	}
	req.port = binary.BigEndian.Uint16(p[:])
	return req, nil
}

// readSocksAddr reads the address part for the given type and returns it as text.
func readSocksAddr(r io.Reader, atyp byte) (string, error) {
	switch atyp {
	case 1, 4:
		b := make([]byte, map[byte]int{1: 4, 4: 16}[atyp])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		return net.IP(b).String(), nil
	case 3:
		var l [1]byte
		if _, err := io.ReadFull(r, l[:]); err != nil {
			return "", err
		}
		b := make([]byte, l[0])
		if _, err := io.ReadFull(r, b); err != nil {
			return "", err
		}
		return string(b), nil
	}
	return "", fmt.Errorf("address type %d", atyp)
}

// socksReply builds a reply with the configured bound address type.
func socksReply(o *serverOptions, code byte) []byte {
	b := []byte{byte(o.socksVersion), code, 0, byte(o.socksAtyp)}
	switch o.socksAtyp {
	case 1:
		b = append(b, 0, 0, 0, 0)
	case 3:
		b = append(b, 7)
		b = append(b, "0.0.0.0"...)
	case 4:
		b = append(b, make([]byte, 16)...)
	default:
		b = append(b, 0, 0, 0, 0)
	}
	return append(b, 0, 0)
}

// serveSocks runs the SOCKS5 server side on one accepted stream, then relays it.
func serveSocks(s *muxSession, st *smux.Stream) {
	defer st.Close()
	o := s.opts
	rec := Record{"session": s.id, "sid": st.ID()}
	methods, err := readGreeting(st)
	if err != nil {
		logErr("socks_greeting", err, rec)
		return
	}
	if _, err := st.Write([]byte{byte(o.socksVersion), byte(o.socksMethod)}); err != nil || o.socksMethod == 0xff {
		elog.Log("socks", Record{"session": s.id, "sid": st.ID(), "methods": ints(methods), "method": o.socksMethod})
		return
	}
	req, err := readRequest(st)
	if err != nil {
		logErr("socks_request", err, rec)
		return
	}
	rec["methods"] = ints(methods)
	rec["cmd"] = map[byte]string{socksCmdConnect: "CONNECT", socksCmdUDP: "UDP_ASSOCIATE"}[req.cmd]
	rec["cmd_code"] = req.cmd
	rec["atyp"] = req.atyp
	rec["host"] = req.host
	rec["port"] = req.port
	rec["target"] = req.target()
	if o.socksStall {
		rec["stalled"] = true
		elog.Log("socks", rec)
		io.Copy(io.Discard, st) // until the client gives up
		return
	}
	switch req.cmd {
	case socksCmdConnect:
		serveConnect(s, st, req, rec)
	case socksCmdUDP:
		serveUDP(s, st, req, rec)
	default:
		rec["reply"] = 7
		elog.Log("socks", rec)
		st.Write(socksReply(o, 7))
	}
}

func serveConnect(s *muxSession, st *smux.Stream, req socksRequest, rec Record) {
	o := s.opts
	code := byte(o.socksReply)
	var conn net.Conn
	if code == 0 {
		addr, c := resolveTarget(o, req.host, req.port)
		code = c
		if code == 0 {
			var err error
			conn, err = net.DialTimeout("tcp", addr.String(), 5*time.Second)
			if err != nil {
				rec["dial_err"] = err.Error()
				code = 5
			}
		}
	}
	rec["reply"] = code
	elog.Log("socks", rec)
	reply := socksReply(o, code)
	if code == 0 {
		reply = append(reply, o.socksExtra...)
	}
	if _, err := st.Write(reply); err != nil || code != 0 {
		if conn != nil {
			conn.Close()
		}
		return
	}
	s.streamReplied(st.ID())
	relay(st, conn)
}

// relay copies both ways; the protocol has no half-close, so the first end closes both.
func relay(st *smux.Stream, conn net.Conn) {
	done := make(chan struct{}, 2)
	go func() { io.Copy(conn, st); done <- struct{}{} }()
	go func() { io.Copy(st, conn); done <- struct{}{} }()
	<-done
	conn.Close()
	st.Close()
	<-done
}

// resolveTarget maps a request's host to an address the peer may reach, or a SOCKS5 reply code.
func resolveTarget(o *serverOptions, host string, port uint16) (*net.UDPAddr, byte) {
	h := host
	if v, ok := o.hosts[toLower(host)]; ok {
		h = v
	} else if toLower(host) == "localhost" {
		h = "127.0.0.1"
	}
	ip := net.ParseIP(h)
	if ip == nil {
		return nil, 4 // host unreachable: the peer resolves no names
	}
	if !ip.IsLoopback() && !inNets(ip, o.allowNets) {
		return nil, 2 // not allowed: tests never leave loopback unless told
	}
	return &net.UDPAddr{IP: ip, Port: int(port)}, 0
}

func inNets(ip net.IP, nets []*net.IPNet) bool {
	for _, n := range nets {
		if n.Contains(ip) {
			return true
		}
	}
	return false
}

func toLower(s string) string {
	b := []byte(s)
	for i, c := range b {
		if c >= 'A' && c <= 'Z' {
			b[i] = c + 32
		}
	}
	return string(b)
}

func ints(b []byte) []int {
	out := make([]int, len(b))
	for i, v := range b {
		out[i] = int(v)
	}
	return out
}
