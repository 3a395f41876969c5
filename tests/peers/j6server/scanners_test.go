package main

import (
	"bytes"
	"testing"
)

// Frames fed in every possible split must be seen exactly as written.
func TestFrameScannerAnySplit(t *testing.T) {
	var wire []byte
	wire = append(wire, encodeFrame(1, cmdSYN, 3, nil)...)
	wire = append(wire, encodeFrame(1, cmdPSH, 3, bytes.Repeat([]byte{cmdSYN}, 300))...)
	wire = append(wire, encodeFrame(1, cmdUPD, 3, make([]byte, 8))...)
	wire = append(wire, encodeFrame(1, cmdFIN, 3, nil)...)
	want := []FrameHeader{{1, cmdSYN, 0, 3}, {1, cmdPSH, 300, 3}, {1, cmdUPD, 8, 3}, {1, cmdFIN, 0, 3}}
	for cut := 0; cut <= len(wire); cut++ {
		var got []FrameHeader
		s := FrameScanner{OnFrame: func(h FrameHeader) { got = append(got, h) }}
		s.Feed(wire[:cut])
		s.Feed(wire[cut:])
		if len(got) != len(want) {
			t.Fatalf("cut %d: %d frames, want %d", cut, len(got), len(want))
		}
		for i := range want {
			if got[i] != want[i] {
				t.Fatalf("cut %d frame %d: %+v, want %+v", cut, i, got[i], want[i])
			}
		}
		if s.MidFrame() {
			t.Fatalf("cut %d: scanner left mid-frame", cut)
		}
	}
}

// After a frame the library rejects, nothing more is framed.
func TestFrameScannerStopsAtBadVersion(t *testing.T) {
	n := 0
	s := FrameScanner{OnFrame: func(FrameHeader) { n++ }}
	s.Feed(append(encodeFrame(2, cmdPSH, 3, []byte("abc")), encodeFrame(1, cmdNOP, 0, nil)...))
	if n != 1 {
		t.Fatalf("%d frames after a bad version, want 1", n)
	}
}

func TestWSFrameScannerLengthsAndMask(t *testing.T) {
	type seen struct {
		fin, rsv1 bool
		op        byte
		masked    bool
		n         int64
	}
	var got []seen
	s := WSFrameScanner{OnFrame: func(fin, rsv1 bool, op byte, masked bool, n int64) {
		got = append(got, seen{fin, rsv1, op, masked, n})
	}}
	var wire []byte
	// Masked binary frame of 4096 bytes (16-bit length), not final.
	wire = append(wire, 0x02, 0x80|126, 0x10, 0x00, 1, 2, 3, 4)
	wire = append(wire, make([]byte, 4096)...)
	// Final continuation of 100 bytes, compressed bit set (7-bit length).
	wire = append(wire, 0x80|0x40, 0x80|100, 1, 2, 3, 4)
	wire = append(wire, make([]byte, 100)...)
	// Unmasked final binary frame using the 64-bit length form.
	wire = append(wire, 0x82, 127, 0, 0, 0, 0, 0, 1, 0x11, 0x70)
	wire = append(wire, make([]byte, 70000)...)
	for i := 0; i < len(wire); i += 7 {
		end := i + 7
		if end > len(wire) {
			end = len(wire)
		}
		s.Feed(wire[i:end])
	}
	want := []seen{{false, false, 2, true, 4096}, {true, true, 0, true, 100}, {true, false, 2, false, 70000}}
	if len(got) != len(want) {
		t.Fatalf("got %d frames: %+v", len(got), got)
	}
	for i := range want {
		if got[i] != want[i] {
			t.Fatalf("frame %d: %+v, want %+v", i, got[i], want[i])
		}
	}
}

func TestUDPHeaderForms(t *testing.T) {
	from := mustUDPAddr(t, "127.0.0.1:53")
	cases := map[string]int{"ip": 10, "domain": 16, "ipv6": 22}
	for mode, n := range cases {
		h := udpHeader(mode, from)
		if len(h) != n {
			t.Errorf("%s: header of %d bytes, want %d", mode, len(h), n)
		}
		if h[len(h)-2] != 0 || h[len(h)-1] != 53 {
			t.Errorf("%s: port bytes % x", mode, h[len(h)-2:])
		}
	}
}

func TestParseDatagramChecks(t *testing.T) {
	o := &serverOptions{}
	good := append([]byte{0, 0, 0, 3, 9}, "127.0.0.1"...)
	good = append(good, 0, 7, 'h', 'i')
	if dst, payload, why := parseDatagram(o, good); why != "" || dst.Port != 7 || string(payload) != "hi" {
		t.Fatalf("good datagram: %v %q %q", dst, payload, why)
	}
	frag := append([]byte{}, good...)
	frag[2] = 1
	if _, _, why := parseDatagram(o, frag); why != "fragment" {
		t.Errorf("fragment: %q", why)
	}
	public := append([]byte{0, 0, 0, 1, 192, 0, 2, 1}, 0, 53)
	if _, _, why := parseDatagram(o, public); why != "target not allowed" {
		t.Errorf("non-loopback target: %q", why)
	}
}
