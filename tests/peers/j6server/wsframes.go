package main

import "encoding/binary"

// WSFrameScanner follows RFC 6455 frame headers in the raw bytes a client sends after the
// upgrade, so the log shows the frames as they were cut on the wire (gorilla hides them):
//
//	byte 0: FIN | RSV1 | RSV2 | RSV3 | opcode(4)
//	byte 1: MASK | length(7); 126 → 2-byte length follows, 127 → 8-byte length
//	then the 4-byte mask key when MASK is set, then the payload
type WSFrameScanner struct {
	hdr     [14]byte
	have    int
	skip    int64
	OnFrame func(fin, rsv1 bool, op byte, masked bool, length int64)
}

func (s *WSFrameScanner) need() int {
	if s.have < 2 {
		return 2
	}
	n := 2
	switch s.hdr[1] & 0x7f {
	case 126:
		n += 2
	case 127:
		n += 8
	}
	if s.hdr[1]&0x80 != 0 {
		n += 4
	}
	return n
}

func (s *WSFrameScanner) Feed(p []byte) {
	for len(p) > 0 {
		if s.skip > 0 {
			k := int64(len(p))
			if k > s.skip {
				k = s.skip
			}
			s.skip -= k
			p = p[k:]
			continue
		}
		for s.have < s.need() && len(p) > 0 {
			s.hdr[s.have] = p[0]
			s.have++
			p = p[1:]
		}
		if s.have < s.need() {
			return
		}
		length := int64(s.hdr[1] & 0x7f)
		switch length {
		case 126:
			length = int64(binary.BigEndian.Uint16(s.hdr[2:]))
		case 127:
			length = int64(binary.BigEndian.Uint64(s.hdr[2:]))
		}
		if s.OnFrame != nil {
			s.OnFrame(s.hdr[0]&0x80 != 0, s.hdr[0]&0x40 != 0, s.hdr[0]&0x0f, s.hdr[1]&0x80 != 0, length)
		}
		s.have = 0
		s.skip = length
	}
}

func wsOpName(op byte) string {
	switch op {
	case 0:
		return "continuation"
	case 1:
		return "text"
	case 2:
		return "binary"
	case 8:
		return "close"
	case 9:
		return "ping"
	case 10:
		return "pong"
	}
	return "reserved"
}
