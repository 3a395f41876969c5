package main

import (
	"errors"
	"io"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
)

// All WebSocket connections with the same session id form one byte stream. The client writes
// one whole multiplexer frame per message on one path; reads here take whole messages in the
// order they arrive from any path. The server writes each frame as one message on the oldest
// path that is still in use, moving to the next one when a write fails.
//
// Nothing on the wire orders messages across paths. When the server drops a path gracefully it
// therefore holds the other paths (their reads and the server's writes) until the dropped path has
// ended: the client answers the close frame after everything it sent on that path, and has read
// everything the server sent on it before it answers.

var errNoPath = errors.New("multipath: no path")

type registry struct {
	mu   sync.Mutex
	byID map[string]*mpConn
}

var sessions = &registry{byID: map[string]*mpConn{}}

// join adds the path to its session, creating the session on first sight, and serves the path
// until it ends.
func (r *registry) join(id string, o *serverOptions, ws *websocket.Conn, t *tapConn) {
	r.mu.Lock()
	m := r.byID[id]
	fresh := m == nil || m.isClosed()
	if fresh {
		m = newMPConn(id, o)
		r.byID[id] = m
	}
	r.mu.Unlock()
	if fresh {
		go func() {
			serveMux(m.sess)
			m.Close()
			r.mu.Lock()
			if r.byID[id] == m {
				delete(r.byID, id)
			}
			r.mu.Unlock()
		}()
	}
	m.servePath(ws, t)
}

type inMsg struct {
	data []byte
	path int
}

type mpPath struct {
	idx      int
	ws       *websocket.Conn
	tap      *tapConn
	draining bool // no more writes; set under mpConn.mu
	bytesIn  int64
	bytesOut int64
	ended    chan struct{} // closed when the path's reader stops
}

type mpConn struct {
	id   string
	o    *serverOptions
	sess *muxSession

	mu      sync.Mutex
	paths   []*mpPath
	nextIdx int
	dropped bool
	// While a gracefully dropped path drains, the other paths wait for it to end.
	barrier     chan struct{}
	barrierPath int

	in        chan inMsg
	done      chan struct{}
	closeOnce sync.Once
	rbuf      []byte
	wmu       sync.Mutex
	lastWrite int64 // path index of the last successful write
}

func newMPConn(id string, o *serverOptions) *mpConn {
	m := &mpConn{id: id, o: o, in: make(chan inMsg, 256), done: make(chan struct{})}
	m.sess = newMuxSession(id, o, m, false)
	return m
}

func (m *mpConn) isClosed() bool {
	select {
	case <-m.done:
		return true
	default:
		return false
	}
}

// Read hands out the bytes of whole messages; the single reader is the multiplexer.
func (m *mpConn) Read(p []byte) (int, error) {
	for len(m.rbuf) == 0 {
		select {
		case msg := <-m.in:
			m.sess.observeMessage(msg.data, msg.path)
			m.rbuf = msg.data
		case <-m.done:
			return 0, io.EOF
		}
	}
	n := copy(p, m.rbuf)
	m.rbuf = m.rbuf[n:]
	return n, nil
}

// Write sends p as one binary message, whole, on one path.
func (m *mpConn) Write(p []byte) (int, error) {
	m.wmu.Lock()
	defer m.wmu.Unlock()
	deadline := time.Now().Add(m.o.pathWait)
	for {
		if m.isClosed() {
			return 0, io.ErrClosedPipe
		}
		m.waitBarrier(-1) // also when a write fails because its path was just dropped
		path := m.writePath()
		if path == nil {
			if time.Now().After(deadline) {
				return 0, errNoPath
			}
			time.Sleep(20 * time.Millisecond)
			continue
		}
		path.ws.SetWriteDeadline(time.Now().Add(10 * time.Second))
		if err := path.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
			m.stopWriting(path, "write failed: "+err.Error())
			continue
		}
		atomic.StoreInt64(&m.lastWrite, int64(path.idx))
		m.countBytes(path, &path.bytesOut, len(p))
		return len(p), nil
	}
}

func (m *mpConn) lastPath() int { return int(atomic.LoadInt64(&m.lastWrite)) }

func (m *mpConn) writePath() *mpPath {
	m.mu.Lock()
	defer m.mu.Unlock()
	for _, p := range m.paths {
		if !p.draining {
			return p
		}
	}
	return nil
}

func (m *mpConn) stopWriting(p *mpPath, why string) {
	m.mu.Lock()
	was := p.draining
	p.draining = true
	m.mu.Unlock()
	if !was {
		elog.Log("path_draining", Record{"session": m.id, "path": p.idx, "reason": why})
	}
}

func (m *mpConn) Close() error {
	m.closeOnce.Do(func() {
		close(m.done)
		m.mu.Lock()
		for _, p := range m.paths {
			p.ws.Close()
		}
		m.mu.Unlock()
	})
	return nil
}

// servePath reads the path's messages into the session until the path ends.
func (m *mpConn) servePath(ws *websocket.Conn, t *tapConn) {
	m.mu.Lock()
	p := &mpPath{idx: m.nextIdx, ws: ws, tap: t, ended: make(chan struct{})}
	defer close(p.ended)
	m.nextIdx++
	m.paths = append(m.paths, p)
	count := len(m.paths)
	m.mu.Unlock()
	t.setLabel(m.id, p.idx)
	elog.Log("path_open", Record{"session": m.id, "path": p.idx, "conn": t.id, "paths": count})

	if m.o.noPong {
		ws.SetPingHandler(func(string) error { return nil })
	}
	if m.o.dropTime > 0 && p.idx == m.o.dropIndex {
		timer := time.AfterFunc(m.o.dropTime, func() { m.drop(p, "time") })
		defer timer.Stop()
	}
	reason := "closed"
	for {
		_, data, err := ws.ReadMessage()
		if err != nil {
			reason = err.Error()
			break
		}
		m.countBytes(p, &p.bytesIn, len(data))
		m.waitBarrier(p.idx)
		select {
		case m.in <- inMsg{data: data, path: p.idx}:
		case <-m.done:
		}
	}
	ws.Close()
	m.mu.Lock()
	for i, q := range m.paths {
		if q == p {
			m.paths = append(m.paths[:i], m.paths[i+1:]...)
			break
		}
	}
	left := len(m.paths)
	m.mu.Unlock()
	elog.Log("path_close", Record{"session": m.id, "path": p.idx, "conn": t.id, "reason": reason,
		"bytes_in": atomic.LoadInt64(&p.bytesIn), "bytes_out": atomic.LoadInt64(&p.bytesOut), "paths": left})
}

func (m *mpConn) countBytes(p *mpPath, counter *int64, n int) {
	atomic.AddInt64(counter, int64(n))
	if m.o.dropAfter > 0 && p.idx == m.o.dropIndex &&
		atomic.LoadInt64(&p.bytesIn)+atomic.LoadInt64(&p.bytesOut) >= m.o.dropAfter {
		m.drop(p, "bytes")
	}
}

// drop takes one path of the session out, once per session: gracefully with a close frame
// (the client answers it and stops using the path; what it sent before still arrives) or
// abruptly with a TCP reset.
func (m *mpConn) drop(p *mpPath, trigger string) {
	m.mu.Lock()
	if m.dropped {
		m.mu.Unlock()
		return
	}
	m.dropped = true
	p.draining = true
	if m.o.dropMode == "close" {
		m.barrier, m.barrierPath = p.ended, p.idx
	}
	m.mu.Unlock()
	elog.Log("path_drop", Record{"session": m.id, "path": p.idx, "trigger": trigger, "mode": m.o.dropMode,
		"bytes_in": atomic.LoadInt64(&p.bytesIn), "bytes_out": atomic.LoadInt64(&p.bytesOut)})
	if m.o.dropMode == "reset" {
		p.tap.reset()
		return
	}
	msg := websocket.FormatCloseMessage(websocket.CloseNormalClosure, "")
	p.ws.WriteControl(websocket.CloseMessage, msg, time.Now().Add(time.Second))
	p.ws.SetReadDeadline(time.Now().Add(10 * time.Second))
}

// waitBarrier holds a path other than the draining one (self -1: the server's writer) until the
// draining path has ended, for at most 10 s.
func (m *mpConn) waitBarrier(self int) {
	m.mu.Lock()
	b, owner := m.barrier, m.barrierPath
	m.mu.Unlock()
	if b == nil || owner == self {
		return
	}
	timer := time.NewTimer(10 * time.Second)
	defer timer.Stop()
	select {
	case <-b:
	case <-m.done:
	case <-timer.C:
		elog.Log("barrier_timeout", Record{"session": m.id, "path": owner})
	}
	m.mu.Lock()
	if m.barrier == b {
		m.barrier = nil
	}
	m.mu.Unlock()
}
