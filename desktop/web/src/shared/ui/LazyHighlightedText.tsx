import { lazy, Suspense, type ComponentProps } from 'react';

const HighlightedTextChunk = lazy(() => import('./HighlightedText'));

/** HighlightedText, loaded on first use. */
export function HighlightedText(props: ComponentProps<typeof HighlightedTextChunk>) {
  return (
    <Suspense fallback={null}>
      <HighlightedTextChunk {...props} />
    </Suspense>
  );
}
