package main

import (
	"encoding/binary"
	"io"
	"sync"
	"sync/atomic"

	"github.com/xtaci/smux"
)

// muxSession is one multiplexer session of the server: the byte stream it runs on (a raw TCP
// connection or the merged paths of one session id) plus the wire log and the fault knobs that
// act on whole frames.
type muxSession struct {
	id    string
	opts  *serverOptions
	inner io.ReadWriteCloser
	// Raw transports have no message boundaries; their inbound frames are logged on Read.
	logOnRead bool

	wmu       sync.Mutex // one frame at a time, so injected frames never split library frames
	outFrames int64

	inScan  FrameScanner
	curPath int // path of the bytes being scanned; set by the single reader

	streamsReplied int32
	injectOnce     sync.Once
}

func newMuxSession(id string, opts *serverOptions, inner io.ReadWriteCloser, logOnRead bool) *muxSession {
	s := &muxSession{id: id, opts: opts, inner: inner, logOnRead: logOnRead}
	s.inScan.OnFrame = s.onInboundFrame
	return s
}

func (s *muxSession) Read(p []byte) (int, error) {
	n, err := s.inner.Read(p)
	if s.logOnRead && n > 0 {
		s.inScan.Feed(p[:n])
	}
	return n, err
}

// observeMessage logs the frames of one inbound WebSocket message and notes messages that do not
// hold exactly one whole frame (the client sends one frame per message).
func (s *muxSession) observeMessage(p []byte, path int) {
	s.curPath = path
	startsMid := s.inScan.MidFrame()
	frames := s.inScan.Feed(p)
	if startsMid || frames != 1 || s.inScan.MidFrame() {
		elog.Log("msg_unaligned", Record{"session": s.id, "path": path, "len": len(p), "frames": frames,
			"starts_mid_frame": startsMid, "ends_mid_frame": s.inScan.MidFrame()})
	}
}

func (s *muxSession) onInboundFrame(h FrameHeader) {
	if elog.muxFrames {
		elog.Log("frame", Record{"session": s.id, "path": s.curPath, "dir": "in", "ver": h.Ver,
			"cmd": cmdName(h.Cmd), "sid": h.Sid, "len": h.Len})
	}
	if h.Cmd == cmdFIN && s.opts.inject == "psh-closed" {
		// The client forgets a stream once its FIN is out; this PSH must be dropped there.
		go s.injectFrame("psh-closed", h.Sid)
	}
}

// Write receives exactly one frame per call: the library writes header and payload together
// when the connection offers no vectored write.
func (s *muxSession) Write(p []byte) (int, error) {
	s.wmu.Lock()
	defer s.wmu.Unlock()
	n := atomic.AddInt64(&s.outFrames, 1)
	silenced := s.opts.silentAfter >= 0 && n > int64(s.opts.silentAfter)
	if silenced && n == int64(s.opts.silentAfter)+1 {
		elog.Log("silent", Record{"session": s.id, "after_frames": s.opts.silentAfter})
	}
	var err error
	written := len(p) // a silenced frame counts as sent: the library must not notice
	if !silenced {
		written, err = s.inner.Write(p)
	}
	if len(p) >= frameHeaderLen && elog.muxFrames {
		r := Record{"session": s.id, "dir": "out", "ver": p[0], "cmd": cmdName(p[1]),
			"sid": binary.LittleEndian.Uint32(p[4:]), "len": binary.LittleEndian.Uint16(p[2:])}
		switch pr, ok := s.inner.(pathReporter); {
		case silenced:
			r["silenced"] = true
		case err != nil:
			r["err"] = err.Error()
		case ok:
			r["path"] = pr.lastPath()
		}
		elog.Log("frame", r)
	}
	return written, err
}

// pathReporter is a transport that can tell which path carried the last write.
type pathReporter interface{ lastPath() int }

func (s *muxSession) Close() error { return s.inner.Close() }

// streamReplied is called after a successful SOCKS5 reply; it fires the one-shot injections.
func (s *muxSession) streamReplied(sid uint32) {
	n := atomic.AddInt32(&s.streamsReplied, 1)
	switch s.opts.inject {
	case "server-syn", "bad-version", "bad-cmd", "upd":
		if int(n) == s.opts.injectAfter {
			s.injectOnce.Do(func() { s.injectFrame(s.opts.inject, sid) })
		}
	}
}

func (s *muxSession) injectFrame(kind string, sid uint32) {
	var b []byte
	switch kind {
	case "server-syn":
		sid = 2 // server-side ids are even
		b = encodeFrame(1, cmdSYN, sid, nil)
	case "bad-version":
		sid = 0
		b = encodeFrame(2, cmdNOP, 0, nil)
	case "bad-cmd":
		sid = 0
		b = encodeFrame(1, 9, 0, nil)
	case "upd":
		b = encodeFrame(1, cmdUPD, sid, make([]byte, 8))
	case "psh-closed":
		b = encodeFrame(1, cmdPSH, sid, []byte("late data after FIN"))
	default:
		return
	}
	s.wmu.Lock()
	_, err := s.inner.Write(b)
	s.wmu.Unlock()
	rec := Record{"session": s.id, "kind": kind, "ver": b[0], "cmd": cmdName(b[1]), "sid": sid,
		"len": len(b) - frameHeaderLen}
	if pr, ok := s.inner.(pathReporter); ok && err == nil {
		rec["path"] = pr.lastPath()
	}
	if err != nil {
		rec["err"] = err.Error()
	}
	elog.Log("inject", rec)
}

func muxConfig(o *serverOptions) *smux.Config {
	c := smux.DefaultConfig()
	c.Version = 1
	c.KeepAliveInterval = o.muxKeepAlive
	c.KeepAliveTimeout = o.muxTimeout
	return c
}

// serveMux runs the reference multiplexer server on the session until it ends.
func serveMux(s *muxSession) {
	ms, err := smux.Server(s, muxConfig(s.opts))
	if err != nil {
		logErr("mux_server", err, Record{"session": s.id})
		s.Close()
		return
	}
	elog.Log("session_open", Record{"session": s.id})
	streams := 0
	for {
		st, err := ms.AcceptStream()
		if err != nil {
			elog.Log("session_close", Record{"session": s.id, "reason": err.Error(), "streams": streams})
			break
		}
		streams++
		go serveSocks(s, st)
	}
	ms.Close()
}
