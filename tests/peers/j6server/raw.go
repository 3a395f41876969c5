package main

import (
	"fmt"
	"net"
	"sync/atomic"
)

var connSeq int64

// serveRaw accepts plain TCP connections that carry one multiplexer session each, with no
// WebSocket or multipath layer: the quickest way to exercise the multiplexer alone.
func serveRaw(ln net.Listener, o *serverOptions) {
	for {
		c, err := ln.Accept()
		if err != nil {
			logErr("raw_accept", err, nil)
			return
		}
		id := atomic.AddInt64(&connSeq, 1)
		elog.Log("accept", Record{"conn": id, "kind": "raw", "remote": c.RemoteAddr().String(),
			"local": c.LocalAddr().String()})
		go serveMux(newMuxSession(fmt.Sprintf("raw-%d", id), o, c, true))
	}
}
