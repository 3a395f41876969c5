// Command j6-testd is an independent J6 tunnel server for tests, built on the reference stream
// multiplexer and WebSocket libraries, plus a reference client for comparisons.
package main

import (
	"fmt"
	"net"
	"os"
	"os/signal"
	"syscall"
)

const usage = `usage:
  j6-testd server  [flags]   run the tunnel server (see -h)
  j6-testd client  [flags]   reference client: bulk transfer through the tunnel (see -h)
  j6-testd targets [flags]   only the loopback targets: -echo, -source, -sink
`

func main() {
	if len(os.Args) < 2 {
		fmt.Fprint(os.Stderr, usage)
		os.Exit(2)
	}
	var err error
	switch os.Args[1] {
	case "server":
		err = runServer(os.Args[2:])
	case "client":
		err = runClient(os.Args[2:])
	case "targets":
		err = runTargets(os.Args[2:])
	default:
		fmt.Fprint(os.Stderr, usage)
		os.Exit(2)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, "j6-testd:", err)
		os.Exit(1)
	}
}

func runServer(args []string) error {
	o, err := parseServerFlags(args)
	if err != nil {
		return err
	}
	if err := openEventLog(o.logFile); err != nil {
		return err
	}
	elog.muxFrames, elog.wsFrames = o.logMuxFrames, o.logWSFrames
	if err := startTargets(o.echoAddr, o.sourceAddr, o.sinkAddr); err != nil {
		return err
	}
	for _, a := range splitList(o.rawAddrs) {
		ln, err := net.Listen("tcp", a)
		if err != nil {
			return err
		}
		elog.Log("listen", Record{"kind": "raw", "addr": ln.Addr().String(), "given": a})
		go serveRaw(ln, o)
	}
	if err := startWebSocketListeners(o); err != nil {
		return err
	}
	elog.Log("ready", Record{"pid": os.Getpid()})
	waitForSignal()
	return nil
}

func runTargets(args []string) error {
	o, err := parseTargetFlags(args)
	if err != nil {
		return err
	}
	if err := startTargets(o[0], o[1], o[2]); err != nil {
		return err
	}
	elog.Log("ready", Record{"pid": os.Getpid()})
	waitForSignal()
	return nil
}

func waitForSignal() {
	ch := make(chan os.Signal, 1)
	signal.Notify(ch, syscall.SIGINT, syscall.SIGTERM)
	<-ch
}
