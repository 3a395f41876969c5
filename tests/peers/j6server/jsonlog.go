package main

import (
	"encoding/json"
	"io"
	"os"
	"sync"
	"time"
)

// Record is one log line: an event name plus its fields.
type Record map[string]interface{}

// EventLog writes one JSON object per line so tests can assert what crossed the wire.
type EventLog struct {
	mu  sync.Mutex
	out io.Writer
	// Switches for the high-volume records.
	muxFrames bool
	wsFrames  bool
}

var elog = &EventLog{out: os.Stdout, muxFrames: true, wsFrames: true}

// openEventLog directs the log to a file ("-" or "" keeps stdout).
func openEventLog(path string) error {
	if path == "" || path == "-" {
		return nil
	}
	f, err := os.OpenFile(path, os.O_CREATE|os.O_WRONLY|os.O_APPEND, 0o644)
	if err != nil {
		return err
	}
	elog.out = f
	return nil
}

// Log writes ev with its fields; "t" and "ev" are added here.
func (l *EventLog) Log(ev string, fields Record) {
	if fields == nil {
		fields = Record{}
	}
	fields["t"] = time.Now().UTC().Format(time.RFC3339Nano)
	fields["ev"] = ev
	line, err := json.Marshal(fields)
	if err != nil {
		line = []byte(`{"ev":"log_error"}`)
	}
	l.mu.Lock()
	defer l.mu.Unlock()
	l.out.Write(append(line, '\n'))
}

func logErr(where string, err error, fields Record) {
	if fields == nil {
		fields = Record{}
	}
	fields["where"] = where
	fields["err"] = err.Error()
	elog.Log("error", fields)
}
