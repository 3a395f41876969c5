package main

import (
	"bytes"
	"testing"
)

// The run-by-run pattern writer and checker agree with the pattern's definition, byte by byte, across the
// pattern's end.
func TestPatternRunsWrapAround(t *testing.T) {
	n := int64(len(pattern))
	for _, c := range []struct{ off, size int64 }{{0, 10}, {n - 5, 10}, {3*n + 7, 2*n + 3}, {n, 1}} {
		got := make([]byte, c.size)
		patternAt(got, c.off)
		for i := range got {
			if want := pattern[(c.off+int64(i))%n]; got[i] != want {
				t.Fatalf("offset %d+%d: %d, want %d", c.off, i, got[i], want)
			}
		}
		if !matchesPattern(got, c.off) {
			t.Fatalf("offset %d: its own bytes do not match", c.off)
		}
		got[len(got)-1]++
		if matchesPattern(got, c.off) {
			t.Fatalf("offset %d: a changed last byte still matches", c.off)
		}
	}
}

// The writer sends the pattern from its start for any length, across the pattern's end.
func TestWritePatternSendsThePatternFromItsStart(t *testing.T) {
	n := int64(len(pattern))
	for _, total := range []int64{0, 10, n, n + 7, 3*n - 1} {
		var sent bytes.Buffer
		if err := writePattern(&sent, total); err != nil {
			t.Fatal(err)
		}
		if int64(sent.Len()) != total || !matchesPattern(sent.Bytes(), 0) {
			t.Fatalf("total %d: %d bytes sent, pattern match %v", total, sent.Len(), matchesPattern(sent.Bytes(), 0))
		}
	}
}
