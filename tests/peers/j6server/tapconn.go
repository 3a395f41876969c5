package main

import (
	"bytes"
	"crypto/tls"
	"net"
	"strings"
	"sync"
	"sync/atomic"
)

// tapListener wraps accepted connections in tapConn, doing TLS itself so that the tap sees
// plaintext and the TLS handshake's server name is recorded per connection.
type tapListener struct {
	net.Listener
	kind, given string
	tlsCfg      *tls.Config
}

func (l *tapListener) Accept() (net.Conn, error) {
	c, err := l.Listener.Accept()
	if err != nil {
		return nil, err
	}
	t := &tapConn{id: atomic.AddInt64(&connSeq, 1), raw: c, listener: l}
	t.wsScan.OnFrame = t.onWSFrame
	if l.tlsCfg != nil {
		cfg := l.tlsCfg.Clone()
		cfg.GetConfigForClient = func(hi *tls.ClientHelloInfo) (*tls.Config, error) {
			t.mu.Lock()
			t.sni = hi.ServerName
			t.mu.Unlock()
			return nil, nil
		}
		t.Conn = tls.Server(c, cfg)
	} else {
		t.Conn = c
	}
	elog.Log("accept", Record{"conn": t.id, "kind": l.kind, "remote": c.RemoteAddr().String(),
		"local": c.LocalAddr().String()})
	return t, nil
}

// tapConn records the HTTP request head as sent (header names keep their case) and, once the
// upgrade is answered, logs every WebSocket frame the client sends.
type tapConn struct {
	net.Conn
	raw      net.Conn
	id       int64
	listener *tapListener

	mu         sync.Mutex
	sni        string
	tlsVersion string
	handshaken bool
	head       []byte
	headDone   bool
	label      Record // session and path, once known

	wsOn   atomic.Bool
	wsScan WSFrameScanner
}

func (t *tapConn) Read(p []byte) (int, error) {
	if tc, ok := t.Conn.(*tls.Conn); ok && !t.handshaken {
		t.handshaken = true
		if err := tc.Handshake(); err != nil {
			elog.Log("tls_fail", Record{"conn": t.id, "err": err.Error()})
			return 0, err
		}
		st := tc.ConnectionState()
		t.mu.Lock()
		t.tlsVersion = tlsVersionName(st.Version)
		t.mu.Unlock()
	}
	n, err := t.Conn.Read(p)
	if n > 0 {
		t.observe(p[:n])
	}
	return n, err
}

func (t *tapConn) observe(p []byte) {
	if t.wsOn.Load() {
		t.wsScan.Feed(p)
		return
	}
	t.mu.Lock()
	defer t.mu.Unlock()
	if !t.headDone && len(t.head) < 16384 {
		t.head = append(t.head, p...)
		if i := bytes.Index(t.head, []byte("\r\n\r\n")); i >= 0 {
			t.head = t.head[:i]
			t.headDone = true
		}
	}
}

func (t *tapConn) onWSFrame(fin, rsv1 bool, op byte, masked bool, length int64) {
	if !elog.wsFrames {
		return
	}
	r := Record{"conn": t.id, "dir": "in", "fin": fin, "rsv1": rsv1, "op": wsOpName(op),
		"masked": masked, "len": length}
	t.mu.Lock()
	for k, v := range t.label {
		r[k] = v
	}
	t.mu.Unlock()
	elog.Log("ws_frame", r)
}

func (t *tapConn) setLabel(session string, path int) {
	t.mu.Lock()
	t.label = Record{"session": session, "path": path}
	t.mu.Unlock()
}

// headerNames lists the request's header names in order and as spelled on the wire.
func (t *tapConn) headerNames() []string {
	t.mu.Lock()
	defer t.mu.Unlock()
	var names []string
	lines := strings.Split(string(t.head), "\r\n")
	for _, l := range lines[1:] {
		if name, _, ok := strings.Cut(l, ":"); ok {
			names = append(names, name)
		}
	}
	return names
}

func (t *tapConn) tlsInfo() (sni, version string) {
	t.mu.Lock()
	defer t.mu.Unlock()
	return t.sni, t.tlsVersion
}

// reset drops the TCP connection with a reset, no TLS or WebSocket goodbye.
func (t *tapConn) reset() {
	if tc, ok := t.raw.(*net.TCPConn); ok {
		tc.SetLinger(0)
	}
	t.raw.Close()
}

func tlsVersionName(v uint16) string {
	switch v {
	case tls.VersionTLS10:
		return "TLS1.0"
	case tls.VersionTLS11:
		return "TLS1.1"
	case tls.VersionTLS12:
		return "TLS1.2"
	case tls.VersionTLS13:
		return "TLS1.3"
	}
	return "unknown"
}
