package main

import (
	"context"
	"crypto/tls"
	"encoding/base64"
	"net"
	"net/http"
	"regexp"
	"strings"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

const (
	tunnelPath       = "/j6v3"
	wantUserAgent    = "J6-Client/1.0"
	wantDeflateOffer = "permessage-deflate; server_no_context_takeover; client_no_context_takeover"
)

var sessionIDPattern = regexp.MustCompile(`^[0-9a-f]{16}$`)

type connCtxKey struct{}

func startWebSocketListeners(o *serverOptions) error {
	var tlsCfg *tls.Config
	if o.wssAddrs != "" {
		cert, err := tls.LoadX509KeyPair(o.certFile, o.keyFile)
		if err != nil {
			return err
		}
		tlsCfg = &tls.Config{Certificates: []tls.Certificate{cert}}
	}
	h := &wsHandler{o: o}
	start := func(addrs, kind string, cfg *tls.Config) error {
		for _, a := range splitList(addrs) {
			ln, err := net.Listen("tcp", a)
			if err != nil {
				return err
			}
			elog.Log("listen", Record{"kind": kind, "addr": ln.Addr().String(), "given": a})
			srv := &http.Server{
				Handler:           h,
				ReadHeaderTimeout: 10 * time.Second,
				ConnContext: func(ctx context.Context, c net.Conn) context.Context {
					return context.WithValue(ctx, connCtxKey{}, c)
				},
			}
			go srv.Serve(&tapListener{Listener: ln, kind: kind, given: a, tlsCfg: cfg})
		}
		return nil
	}
	if err := start(o.wssAddrs, "wss", tlsCfg); err != nil {
		return err
	}
	return start(o.wsAddrs, "ws", nil)
}

type wsHandler struct {
	o        *serverOptions
	refusals int64
}

func (h *wsHandler) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	t, _ := r.Context().Value(connCtxKey{}).(*tapConn)
	rec := handshakeRecord(t, r)
	if r.URL.Path != tunnelPath {
		rec["status"] = http.StatusNotFound
		elog.Log("handshake", rec)
		http.NotFound(w, r)
		return
	}
	if code := h.refusal(t); code != 0 {
		rec["status"] = code
		elog.Log("handshake", rec)
		http.Error(w, http.StatusText(code), code)
		return
	}
	if h.o.deflate == "bad" {
		rec["status"] = http.StatusSwitchingProtocols
		rec["deflate"] = "bad"
		rec["extension_answer"] = h.o.badDeflateAnswer
		elog.Log("handshake", rec)
		answerBadDeflate(w, r, h.o.badDeflateAnswer)
		return
	}
	up := websocket.Upgrader{
		EnableCompression: h.o.deflate == "accept",
		CheckOrigin:       func(*http.Request) bool { return true },
	}
	t.wsOn.Store(true) // what the client sends next is WebSocket frames
	ws, err := up.Upgrade(w, r, nil)
	if err != nil {
		rec["status"] = 0
		rec["err"] = err.Error()
		elog.Log("handshake", rec)
		return
	}
	rec["status"] = http.StatusSwitchingProtocols
	rec["deflate"] = "off"
	if h.o.deflate == "accept" && strings.Contains(rec["extensions"].(string), "permessage-deflate") {
		rec["deflate"] = "accepted"
	}
	sid, _ := rec["session_id"].(string)
	rec["session"] = sessionKey(sid, t.id)
	elog.Log("handshake", rec)
	sessions.join(rec["session"].(string), h.o, ws, t)
}

// refusal gives the status to refuse this upgrade with, or 0.
func (h *wsHandler) refusal(t *tapConn) int {
	code, ok := h.o.upgradeStatus[t.listener.given]
	if !ok {
		code = h.o.upgradeStatus[""]
	}
	if code == 0 {
		return 0
	}
	if h.o.upgradeStatusCount > 0 && atomic.AddInt64(&h.refusals, 1) > int64(h.o.upgradeStatusCount) {
		return 0
	}
	return code
}

// handshakeRecord describes the upgrade request with the checks tests usually make.
func handshakeRecord(t *tapConn, r *http.Request) Record {
	sni, tlsVersion := t.tlsInfo()
	ext := strings.Join(r.Header.Values("Sec-Websocket-Extensions"), ", ")
	sid := r.Header.Get("X-J6-Session-Id")
	rec := Record{
		"conn": t.id, "listener": t.listener.kind, "remote": t.raw.RemoteAddr().String(),
		"local": t.raw.LocalAddr().String(), "tls": t.listener.tlsCfg != nil, "sni": sni,
		"tls_version": tlsVersion, "method": r.Method, "path": r.URL.Path, "query": r.URL.RawQuery,
		"host": r.Host, "user_agent": r.UserAgent(), "user_agent_ok": r.UserAgent() == wantUserAgent,
		"session_id": sid, "session_id_ok": sessionIDPattern.MatchString(sid),
		"authorization": r.Header.Get("Authorization"), "token": r.Header.Get("X-J6-Token"),
		"udid": r.Header.Get("X-J6-Udid"), "extensions": ext, "deflate_offer_ok": ext == wantDeflateOffer,
		"header_names": t.headerNames(),
	}
	auth := "none"
	if a := r.Header.Get("Authorization"); strings.HasPrefix(a, "Basic ") {
		auth = "basic"
		if dec, err := base64.StdEncoding.DecodeString(strings.TrimPrefix(a, "Basic ")); err == nil {
			user, pass, _ := strings.Cut(string(dec), ":")
			rec["basic_user"], rec["basic_password"] = user, pass
		} else {
			rec["basic_error"] = err.Error()
		}
	} else if a != "" {
		auth = "other"
	}
	if rec["token"] != "" || rec["udid"] != "" {
		if auth == "none" {
			auth = "token"
		} else {
			auth += "+token"
		}
	}
	rec["auth"] = auth
	return rec
}

func sessionKey(sid string, connID int64) string {
	if sid == "" {
		// Without an id a path cannot be merged with others: it is a session of its own.
		return "noid-" + itoa(connID)
	}
	return sid
}

// answerBadDeflate completes the upgrade by hand with a compression answer the client must
// refuse, then waits for the client to hang up.
func answerBadDeflate(w http.ResponseWriter, r *http.Request, answer string) {
	hj, ok := w.(http.Hijacker)
	if !ok {
		return
	}
	c, brw, err := hj.Hijack()
	if err != nil {
		return
	}
	defer c.Close()
	brw.WriteString("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n")
	brw.WriteString("Sec-WebSocket-Accept: " + acceptKey(r.Header.Get("Sec-Websocket-Key")) + "\r\n")
	brw.WriteString("Sec-WebSocket-Extensions: " + answer + "\r\n\r\n")
	brw.Flush()
	c.SetReadDeadline(time.Now().Add(30 * time.Second))
	buf := make([]byte, 4096)
	for {
		if _, err := c.Read(buf); err != nil {
			return
		}
	}
}
