package main

import (
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/base64"
	"encoding/hex"
	"fmt"
	"io"
	"net"
	"net/http"
	"net/url"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// tunnelTarget is what the reference client reads from a tunnel URL.
type tunnelTarget struct {
	tls   bool
	host  string // as written, with port when given: Host header
	name  string // host without port: TLS server name
	user  *url.Userinfo
	addrs []string
}

func parseTunnelURL(s string) (*tunnelTarget, error) {
	u, err := url.Parse(s)
	if err != nil {
		return nil, err
	}
	t := &tunnelTarget{tls: strings.EqualFold(u.Scheme, "j6wss"), host: u.Host, name: u.Hostname(), user: u.User}
	for _, a := range splitList(u.Query().Get("addrs")) {
		if _, _, err := net.SplitHostPort(a); err != nil {
			a = net.JoinHostPort(strings.Trim(a, "[]"), "443")
		}
		t.addrs = append(t.addrs, a)
	}
	if len(t.addrs) == 0 {
		return nil, fmt.Errorf("no addrs in tunnel URL")
	}
	return t, nil
}

func loadCAPool(file string) (*x509.CertPool, error) {
	pem, err := os.ReadFile(file)
	if err != nil {
		return nil, err
	}
	pool := x509.NewCertPool()
	if !pool.AppendCertsFromPEM(pem) {
		return nil, fmt.Errorf("no certificate in %s", file)
	}
	return pool, nil
}

func newSessionID() string {
	b := make([]byte, 8)
	rand.Read(b)
	return hex.EncodeToString(b)
}

// dialPath opens one WebSocket path of the session to addr, sending the headers the product
// client sends.
func dialPath(t *tunnelTarget, addr, sessionID string, pool *x509.CertPool, co *clientOptions) (*websocket.Conn, error) {
	d := websocket.Dialer{
		HandshakeTimeout:  5 * time.Second,
		EnableCompression: co.compress,
		ReadBufferSize:    4096,
		WriteBufferSize:   4096,
		NetDial: func(string, string) (net.Conn, error) {
			return net.DialTimeout("tcp", addr, 5*time.Second)
		},
	}
	scheme := "ws"
	if t.tls {
		scheme = "wss"
		d.TLSClientConfig = &tls.Config{RootCAs: pool, ServerName: t.name}
	}
	h := http.Header{}
	h.Set("User-Agent", wantUserAgent)
	h.Set("X-J6-Session-Id", sessionID)
	if t.user != nil && t.user.Username() != "" {
		pass, _ := t.user.Password()
		h.Set("Authorization", "Basic "+base64.StdEncoding.EncodeToString([]byte(t.user.Username()+":"+pass)))
	} else if co.token != "" && co.udid != "" {
		h.Set("X-J6-Token", co.token)
		h.Set("X-J6-Udid", co.udid)
	}
	ws, resp, err := d.Dial(scheme+"://"+t.host+tunnelPath, h)
	if err != nil {
		if resp != nil {
			return nil, fmt.Errorf("%w (status %d)", err, resp.StatusCode)
		}
		return nil, err
	}
	return ws, nil
}

// clientMP is the client side of the multipath byte stream: every Write is one message on the
// first working path; reads merge whole messages from all paths in arrival order.
type clientMP struct {
	ping      time.Duration // heartbeat interval; 0 disables it
	mu        sync.Mutex
	paths     []*websocket.Conn
	in        chan []byte
	done      chan struct{}
	closeOnce sync.Once
	rbuf      []byte
	wmu       sync.Mutex
}

func newClientMP(ping time.Duration) *clientMP {
	return &clientMP{ping: ping, in: make(chan []byte, 256), done: make(chan struct{})}
}

// pongWait is how long a path may go without a ping or pong from the server, as in the product.
const pongWait = 20 * time.Second

// heartbeat pings at once and then every interval; only pings and pongs move the read deadline.
func (c *clientMP) heartbeat(ws *websocket.Conn) {
	extend := func() { ws.SetReadDeadline(time.Now().Add(pongWait)) }
	extend()
	ws.SetPongHandler(func(string) error { extend(); return nil })
	ws.SetPingHandler(func(data string) error {
		extend()
		return ws.WriteControl(websocket.PongMessage, []byte(data), time.Now().Add(10*time.Second))
	})
	t := time.NewTicker(c.ping)
	defer t.Stop()
	for {
		ws.WriteControl(websocket.PingMessage, nil, time.Now().Add(10*time.Second))
		select {
		case <-t.C:
		case <-c.done:
			return
		}
	}
}

func (c *clientMP) addPath(ws *websocket.Conn) {
	c.mu.Lock()
	c.paths = append(c.paths, ws)
	c.mu.Unlock()
	if c.ping > 0 {
		go c.heartbeat(ws)
	}
	go func() {
		for {
			_, data, err := ws.ReadMessage()
			if err != nil {
				if !c.closing() {
					fmt.Fprintln(os.Stderr, "path ended:", err)
				}
				c.removePath(ws)
				return
			}
			select {
			case c.in <- data:
			case <-c.done:
				return
			}
		}
	}()
}

func (c *clientMP) removePath(ws *websocket.Conn) {
	ws.Close()
	c.mu.Lock()
	defer c.mu.Unlock()
	for i, p := range c.paths {
		if p == ws {
			c.paths = append(c.paths[:i], c.paths[i+1:]...)
			return
		}
	}
}

func (c *clientMP) Read(p []byte) (int, error) {
	for len(c.rbuf) == 0 {
		select {
		case c.rbuf = <-c.in:
		case <-c.done:
			return 0, io.EOF
		}
	}
	n := copy(p, c.rbuf)
	c.rbuf = c.rbuf[n:]
	return n, nil
}

func (c *clientMP) Write(p []byte) (int, error) {
	c.wmu.Lock()
	defer c.wmu.Unlock()
	for {
		c.mu.Lock()
		var ws *websocket.Conn
		if len(c.paths) > 0 {
			ws = c.paths[0]
		}
		c.mu.Unlock()
		if ws == nil {
			return 0, errNoPath
		}
		ws.SetWriteDeadline(time.Now().Add(10 * time.Second))
		if err := ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
			c.removePath(ws)
			continue
		}
		return len(p), nil
	}
}

func (c *clientMP) closing() bool {
	select {
	case <-c.done:
		return true
	default:
		return false
	}
}

func (c *clientMP) Close() error {
	c.closeOnce.Do(func() {
		close(c.done)
		c.mu.Lock()
		for _, p := range c.paths {
			p.Close()
		}
		c.mu.Unlock()
	})
	return nil
}
