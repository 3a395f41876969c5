package main

import "encoding/binary"

// Multiplexer frame, version 1 as spoken by the tunnel client:
//
//	offset 0  u8      version (1)
//	offset 1  u8      command: 0 SYN, 1 FIN, 2 PSH, 3 NOP, 4 UPD
//	offset 2  u16 LE  payload length
//	offset 4  u32 LE  stream id (0 for NOP)
//	offset 8  payload (PSH data; UPD carries 8 bytes)
const (
	frameHeaderLen  = 8
	cmdSYN          = 0
	cmdFIN          = 1
	cmdPSH          = 2
	cmdNOP          = 3
	cmdUPD          = 4
	maxFramePayload = 32768
)

func cmdName(c byte) string {
	switch c {
	case cmdSYN:
		return "SYN"
	case cmdFIN:
		return "FIN"
	case cmdPSH:
		return "PSH"
	case cmdNOP:
		return "NOP"
	case cmdUPD:
		return "UPD"
	}
	return "UNKNOWN"
}

// FrameHeader is a decoded frame header.
type FrameHeader struct {
	Ver, Cmd byte
	Len      uint16
	Sid      uint32
}

func encodeFrame(ver, cmd byte, sid uint32, payload []byte) []byte {
	b := make([]byte, frameHeaderLen+len(payload))
	b[0], b[1] = ver, cmd
	binary.LittleEndian.PutUint16(b[2:], uint16(len(payload)))
	binary.LittleEndian.PutUint32(b[4:], sid)
	copy(b[frameHeaderLen:], payload)
	return b
}

// FrameScanner follows frame boundaries in a byte stream fed in arbitrary pieces.
// It only observes; the real decoding is done by the multiplexer library.
type FrameScanner struct {
	hdr     [frameHeaderLen]byte
	have    int // header bytes collected
	skip    int // payload bytes still to pass
	broken  bool
	OnFrame func(h FrameHeader)
}

// MidFrame tells whether the next byte is not the start of a frame.
func (s *FrameScanner) MidFrame() bool { return s.have > 0 || s.skip > 0 }

// Feed consumes p and returns how many frame headers completed in it.
func (s *FrameScanner) Feed(p []byte) int {
	n := 0
	for len(p) > 0 && !s.broken {
		if s.skip > 0 {
			k := s.skip
			if k > len(p) {
				k = len(p)
			}
			s.skip -= k
			p = p[k:]
			continue
		}
		k := copy(s.hdr[s.have:], p)
		s.have += k
		p = p[k:]
		if s.have < frameHeaderLen {
			continue
		}
		s.have = 0
		h := FrameHeader{
			Ver: s.hdr[0],
			Cmd: s.hdr[1],
			Len: binary.LittleEndian.Uint16(s.hdr[2:]),
			Sid: binary.LittleEndian.Uint32(s.hdr[4:]),
		}
		n++
		if s.OnFrame != nil {
			s.OnFrame(h)
		}
		switch {
		case h.Ver != 1 || h.Cmd > cmdUPD:
			// The library stops reading here too; nothing after it is framed.
			s.broken = true
		case h.Cmd == cmdPSH:
			s.skip = int(h.Len)
		case h.Cmd == cmdUPD:
			s.skip = 8
		}
	}
	return n
}
