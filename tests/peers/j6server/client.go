package main

import (
	"bytes"
	"crypto/x509"
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"sync"
	"time"

	"github.com/xtaci/smux"
)

type clientOptions struct {
	url, raw, ca   string
	paths, streams int
	bytes          int64
	mode, target   string
	token, udid    string
	compress       bool
	count, size    int
	ping           time.Duration
	linger         time.Duration
	listen         string
}

func parseClientFlags(args []string) (*clientOptions, error) {
	c := &clientOptions{}
	fs := flag.NewFlagSet("client", flag.ContinueOnError)
	fs.StringVar(&c.url, "url", "", "tunnel URL, e.g. j6wss://user@tunnel.test:8443/?addrs=127.0.0.1:18443")
	fs.StringVar(&c.raw, "raw", "", "instead of -url: plain TCP address of a -raw server listener")
	fs.StringVar(&c.ca, "ca", os.Getenv("J6_ANTIBLOCK_CA"), "CA file for j6wss (default $J6_ANTIBLOCK_CA)")
	fs.IntVar(&c.paths, "paths", 2, "WebSocket paths to open (addresses taken round-robin from the 2nd)")
	fs.IntVar(&c.streams, "streams", 1, "concurrent streams")
	fs.Int64Var(&c.bytes, "bytes", 1<<20, "bytes per stream (each direction for echo)")
	fs.StringVar(&c.mode, "mode", "echo", "echo (to -echo target), download (from -source), upload (to -sink), udp-echo, forward (from -listen)")
	fs.StringVar(&c.listen, "listen", "127.0.0.1:0", "forward mode: TCP address whose connections go to -target")
	fs.StringVar(&c.target, "target", "", "target host:port as the server sees it")
	fs.StringVar(&c.token, "token", "", "X-J6-Token to send when the URL has no user")
	fs.StringVar(&c.udid, "udid", "", "X-J6-Udid to send with -token")
	fs.BoolVar(&c.compress, "compress", true, "offer permessage-deflate")
	fs.IntVar(&c.count, "count", 100, "datagrams per stream for udp-echo")
	fs.IntVar(&c.size, "size", 512, "datagram payload size for udp-echo")
	fs.DurationVar(&c.linger, "linger", 0, "keep the session open this long after the streams are done")
	fs.DurationVar(&c.ping, "ping", 15*time.Second, "WebSocket ping interval; a path without ping or pong for 20 s ends (0: no heartbeat)")
	if err := fs.Parse(args); err != nil {
		return nil, err
	}
	if (c.url == "") == (c.raw == "") {
		return nil, fmt.Errorf("give exactly one of -url and -raw")
	}
	if c.target == "" {
		return nil, fmt.Errorf("-target is required")
	}
	return c, nil
}

func clientMuxConfig() *smux.Config {
	c := smux.DefaultConfig()
	c.Version = 1
	c.KeepAliveInterval = 5 * time.Second
	c.KeepAliveTimeout = 15 * time.Second
	c.MaxFrameSize = 32768
	c.MaxReceiveBuffer = 4194304
	c.MaxStreamBuffer = 524288
	return c
}

// openTransport builds the session's byte stream: raw TCP or WebSocket paths.
func openTransport(co *clientOptions) (io.ReadWriteCloser, error) {
	if co.raw != "" {
		return net.DialTimeout("tcp", co.raw, 5*time.Second)
	}
	t, err := parseTunnelURL(co.url)
	if err != nil {
		return nil, err
	}
	var pool *x509.CertPool
	if t.tls {
		if co.ca == "" {
			return nil, fmt.Errorf("j6wss needs -ca or J6_ANTIBLOCK_CA")
		}
		p, err := loadCAPool(co.ca)
		if err != nil {
			return nil, err
		}
		pool = p
	}
	mp := newClientMP(co.ping)
	id := newSessionID()
	for i := 0; i < co.paths; i++ {
		addr := t.addrs[(i+1)%len(t.addrs)]
		ws, err := dialPath(t, addr, id, pool, co)
		if err != nil {
			mp.Close()
			return nil, fmt.Errorf("path %d to %s: %w", i, addr, err)
		}
		mp.addPath(ws)
	}
	return mp, nil
}

func runClient(args []string) error {
	co, err := parseClientFlags(args)
	if err != nil {
		return err
	}
	tr, err := openTransport(co)
	if err != nil {
		return err
	}
	sess, err := smux.Client(tr, clientMuxConfig())
	if err != nil {
		return err
	}
	defer sess.Close()
	if co.mode == "forward" {
		return forward(sess, co)
	}

	start := time.Now()
	errs := make(chan error, co.streams)
	var wg sync.WaitGroup
	for i := 0; i < co.streams; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			errs <- runStream(sess, co)
		}()
	}
	wg.Wait()
	secs := time.Since(start).Seconds()
	time.Sleep(co.linger)
	close(errs)
	failed := 0
	for err := range errs {
		if err != nil {
			failed++
			fmt.Fprintln(os.Stderr, "stream:", err)
		}
	}
	total := co.bytes * int64(co.streams)
	if co.mode == "udp-echo" {
		total = int64(co.count*co.size) * int64(co.streams)
	}
	mbps := float64(total) / 1e6 / secs
	fmt.Printf("bench: %s %d stream(s) x %d B: %d ok, %d failed, %.3f s, %.2f MB/s\n",
		co.mode, co.streams, total/int64(co.streams), co.streams-failed, failed, secs, mbps)
	elog.Log("bench", Record{"mode": co.mode, "streams": co.streams, "ok": co.streams - failed,
		"failed": failed, "total_bytes": total, "seconds": secs, "mb_per_s": mbps})
	if failed > 0 {
		return fmt.Errorf("%d of %d streams failed", failed, co.streams)
	}
	return nil
}

// socksOpen runs the client's SOCKS5 exchange on a new stream (address always type 3).
func socksOpen(sess *smux.Session, cmd byte, target string) (*smux.Stream, error) {
	host, port, err := net.SplitHostPort(target)
	if err != nil {
		return nil, err
	}
	pn, err := strconv.Atoi(port)
	if err != nil {
		return nil, err
	}
	st, err := sess.OpenStream()
	if err != nil {
		return nil, err
	}
	st.SetDeadline(time.Now().Add(5 * time.Second))
	req := []byte{5, 1, 0}
	if _, err := st.Write(req); err != nil {
		st.Close()
		return nil, err
	}
	var sel [2]byte
	if _, err := io.ReadFull(st, sel[:]); err != nil || sel[0] != 5 || sel[1] == 0xff {
		st.Close()
		return nil, fmt.Errorf("socks5 greeting: % x %v", sel, err)
	}
	r := append([]byte{5, cmd, 0, 3, byte(len(host))}, host...)
	r = append(r, byte(pn>>8), byte(pn))
	if _, err := st.Write(r); err != nil {
		st.Close()
		return nil, err
	}
	var h [4]byte
	if _, err := io.ReadFull(st, h[:]); err != nil {
		st.Close()
		return nil, err
	}
	if _, err := readSocksAddr(st, h[3]); err != nil {
		st.Close()
		return nil, err
	}
	var p [2]byte
	if _, err := io.ReadFull(st, p[:]); err != nil {
		st.Close()
		return nil, err
	}
	if h[1] != 0 {
		st.Close()
		return nil, fmt.Errorf("socks5 reply %d", h[1])
	}
	st.SetDeadline(time.Time{})
	return st, nil
}

func runStream(sess *smux.Session, co *clientOptions) error {
	cmd := byte(socksCmdConnect)
	if co.mode == "udp-echo" {
		cmd = socksCmdUDP
	}
	st, err := socksOpen(sess, cmd, co.target)
	if err != nil {
		return err
	}
	defer st.Close()
	switch co.mode {
	case "echo":
		go writePattern(st, co.bytes)
		return readPattern(st, co.bytes)
	case "download":
		if err := writeCount(st, co.bytes); err != nil {
			return err
		}
		return readPattern(st, co.bytes)
	case "upload":
		if err := writeCount(st, co.bytes); err != nil {
			return err
		}
		if err := writePattern(st, co.bytes); err != nil {
			return err
		}
		var ack [8]byte
		if _, err := io.ReadFull(st, ack[:]); err != nil {
			return err
		}
		if n := int64(binary.BigEndian.Uint64(ack[:])); n != co.bytes {
			return fmt.Errorf("sink got %d bytes of %d", n, co.bytes)
		}
		return nil
	case "udp-echo":
		return udpEchoLoop(st, co)
	}
	return fmt.Errorf("unknown mode %q", co.mode)
}

func writeCount(w io.Writer, n int64) error {
	var b [8]byte
	binary.BigEndian.PutUint64(b[:], uint64(n))
	_, err := w.Write(b[:])
	return err
}

// writePattern sends the pattern from its start, total bytes, straight from the pattern itself in runs up to
// its end: no copy and no work per byte, the same as the benchmark's other client does.
func writePattern(w io.Writer, total int64) error {
	for at, left := 0, total; left > 0; {
		n := len(pattern) - at
		if int64(n) > left {
			n = int(left)
		}
		if _, err := w.Write(pattern[at : at+n]); err != nil {
			return err
		}
		left -= int64(n)
		if at += n; at == len(pattern) {
			at = 0
		}
	}
	return nil
}

func readPattern(r io.Reader, total int64) error {
	buf := make([]byte, 65536)
	for off := int64(0); off < total; {
		n := int64(len(buf))
		if total-off < n {
			n = total - off
		}
		k, err := r.Read(buf[:n])
		if k > 0 {
			if !matchesPattern(buf[:k], off) {
				return fmt.Errorf("content differs in [%d, %d)", off, off+int64(k))
			}
			off += int64(k)
		}
		if err != nil && off < total {
			return fmt.Errorf("after %d of %d bytes: %w", off, total, err)
		}
	}
	return nil
}

// udpEchoLoop sends datagrams one at a time and checks each echo.
func udpEchoLoop(st *smux.Stream, co *clientOptions) error {
	host, port, _ := net.SplitHostPort(co.target)
	pn, _ := strconv.Atoi(port)
	hdr := append([]byte{0, 0, 0, 3, byte(len(host))}, host...)
	hdr = append(hdr, byte(pn>>8), byte(pn))
	buf := make([]byte, 65536)
	for i := 0; i < co.count; i++ {
		payload := make([]byte, co.size)
		patternAt(payload, int64(i))
		if _, err := st.Write(append(append([]byte{}, hdr...), payload...)); err != nil {
			return err
		}
		st.SetReadDeadline(time.Now().Add(5 * time.Second))
		n, err := st.Read(buf)
		if err != nil {
			return fmt.Errorf("datagram %d: %w", i, err)
		}
		got, err := stripUDPHeader(buf[:n])
		if err != nil {
			return err
		}
		if !bytes.Equal(got, payload) {
			return fmt.Errorf("datagram %d differs", i)
		}
	}
	return nil
}

func stripUDPHeader(b []byte) ([]byte, error) {
	if len(b) < 4 {
		return nil, fmt.Errorf("short datagram")
	}
	r := bytes.NewReader(b[4:])
	if _, err := readSocksAddr(r, b[3]); err != nil {
		return nil, err
	}
	var p [2]byte
	if _, err := io.ReadFull(r, p[:]); err != nil {
		return nil, err
	}
	return b[len(b)-r.Len():], nil
}

// forward carries every connection to -listen over a stream of its own to -target, until the process
// ends; it prints "listen ADDR" once listening.
func forward(sess *smux.Session, co *clientOptions) error {
	ln, err := net.Listen("tcp", co.listen)
	if err != nil {
		return err
	}
	fmt.Printf("listen %s\n", ln.Addr())
	for {
		c, err := ln.Accept()
		if err != nil {
			return err
		}
		go func() {
			defer c.Close()
			st, err := socksOpen(sess, socksCmdConnect, co.target)
			if err != nil {
				fmt.Fprintln(os.Stderr, "forward:", err)
				return
			}
			defer st.Close()
			go func() {
				io.Copy(st, c)
				st.Close()
			}()
			io.Copy(c, st)
		}()
	}
}
