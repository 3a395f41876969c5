package main

import (
	"bytes"
	"encoding/binary"
	"io"
	"math/rand"
	"net"
)

// Loopback targets for the streams: echo (TCP and UDP on one port), source and sink. Source and
// sink read an 8-byte big-endian count first, because the tunnel carries no half-close.

// pattern is the content every source sends and every checker expects, position by position.
var pattern = func() []byte {
	b := make([]byte, 65521) // prime length, so chunk sizes never line up with it
	rand.New(rand.NewSource(6)).Read(b)
	return b
}()

// patternAt fills p with the pattern bytes starting at stream offset off: runs copied whole, one division
// per call (a division per byte cost the reference client a fifth of its CPU in benchmarks).
func patternAt(p []byte, off int64) {
	at := int(off % int64(len(pattern)))
	for len(p) > 0 {
		n := copy(p, pattern[at:])
		p = p[n:]
		at = 0
	}
}

// matchesPattern tells whether p holds the pattern bytes from stream offset off, compared run by run.
func matchesPattern(p []byte, off int64) bool {
	at := int(off % int64(len(pattern)))
	for len(p) > 0 {
		n := len(pattern) - at
		if n > len(p) {
			n = len(p)
		}
		if !bytes.Equal(p[:n], pattern[at:at+n]) {
			return false
		}
		p = p[n:]
		at = 0
	}
	return true
}

// listenEcho binds the TCP and UDP echo on one port. With port 0 the kernel picks the TCP port, which
// another program may hold for UDP: a few other picks then (bounded).
func listenEcho(addr string) (net.Listener, net.PacketConn, error) {
	_, port, err := net.SplitHostPort(addr)
	if err != nil {
		return nil, nil, err
	}
	tries := 1
	if port == "0" {
		tries = 20
	}
	for i := 0; ; i++ {
		ln, err := net.Listen("tcp", addr)
		if err != nil {
			return nil, nil, err
		}
		pc, err := net.ListenPacket("udp", ln.Addr().String())
		if err == nil {
			return ln, pc, nil
		}
		ln.Close()
		if i+1 >= tries {
			return nil, nil, err
		}
	}
}

// startTargets starts the requested targets and logs their addresses.
func startTargets(echo, source, sink string) error {
	if echo != "" {
		ln, pc, err := listenEcho(echo)
		if err != nil {
			return err
		}
		elog.Log("listen", Record{"kind": "echo", "addr": ln.Addr().String()})
		go acceptLoop(ln, func(c net.Conn) { io.Copy(c, c) })
		go udpEcho(pc)
	}
	if source != "" {
		ln, err := net.Listen("tcp", source)
		if err != nil {
			return err
		}
		elog.Log("listen", Record{"kind": "source", "addr": ln.Addr().String()})
		go acceptLoop(ln, serveSource)
	}
	if sink != "" {
		ln, err := net.Listen("tcp", sink)
		if err != nil {
			return err
		}
		elog.Log("listen", Record{"kind": "sink", "addr": ln.Addr().String()})
		go acceptLoop(ln, serveSink)
	}
	return nil
}

func acceptLoop(ln net.Listener, serve func(net.Conn)) {
	for {
		c, err := ln.Accept()
		if err != nil {
			return
		}
		go func() {
			defer c.Close()
			serve(c)
		}()
	}
}

func udpEcho(pc net.PacketConn) {
	buf := make([]byte, 65536)
	for {
		n, from, err := pc.ReadFrom(buf)
		if err != nil {
			return
		}
		pc.WriteTo(buf[:n], from)
	}
}

func serveSource(c net.Conn) {
	var hdr [8]byte
	if _, err := io.ReadFull(c, hdr[:]); err != nil {
		return
	}
	if err := writePattern(c, int64(binary.BigEndian.Uint64(hdr[:]))); err != nil {
		return
	}
	io.Copy(io.Discard, c) // the client closes once it has everything
}

func serveSink(c net.Conn) {
	var hdr [8]byte
	if _, err := io.ReadFull(c, hdr[:]); err != nil {
		return
	}
	n, _ := io.CopyN(io.Discard, c, int64(binary.BigEndian.Uint64(hdr[:])))
	binary.BigEndian.PutUint64(hdr[:], uint64(n))
	c.Write(hdr[:])
	io.Copy(io.Discard, c)
}
