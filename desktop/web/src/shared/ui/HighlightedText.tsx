import type { ElementType } from 'react';
import { Box } from '@mui/material';
import { useTheme } from '../theme/ThemeProvider';
import { paletteFor } from '../theme/palette';

export type TextPiece = { kind: 'text' | 'chip'; text: string };

/** Splits a catalogue text on "##": odd pieces are emphasised runs; blank runs and empty texts vanish. */
export function splitHighlights(text: string | undefined | null): TextPiece[] {
  if (!text) return [];
  return text.split('##').flatMap((piece, i): TextPiece[] => {
    if (i % 2 === 1) return piece.trim() ? [{ kind: 'chip', text: piece }] : [];
    return piece ? [{ kind: 'text', text: piece }] : [];
  });
}

export default function HighlightedText({ text, component = 'span' }: { text: string; component?: ElementType }) {
  const { resolvedMode } = useTheme();
  const palette = paletteFor(resolvedMode === 'dark');
  const pieces = splitHighlights(text);
  if (pieces.length === 0) return null;
  const Wrapper = component;
  return (
    <Wrapper>
      {pieces.map((p, i) =>
        p.kind === 'chip' ? (
          <Box
            key={i}
            component="span"
            sx={(theme) => ({
              // Inline, so the run flows with the sentence: a block would push the words after it (a
              // comma, a particle) to the start of the next line. Each line piece keeps its padding.
              display: 'inline',
              boxDecorationBreak: 'clone',
              WebkitBoxDecorationBreak: 'clone',
              fontWeight: 700,
              px: 0.75,
              py: 0.25,
              borderRadius: `${Number(theme.shape.borderRadius) * 0.75}px`,
              color: palette.highlightColor,
              backgroundColor: palette.highlightBg,
            })}
          >
            {p.text}
          </Box>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </Wrapper>
  );
}
