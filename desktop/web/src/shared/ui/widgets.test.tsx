import { describe, expect, it } from 'vitest';
import { splitHighlights } from './HighlightedText';
import { formatDate, formatDateTime } from '../lib/formatDate';
import { applyViewportScale } from '../lib/viewport';

describe('splitHighlights', () => {
  it.each([
    [
      'plain ##run## tail',
      [
        { kind: 'text', text: 'plain ' },
        { kind: 'chip', text: 'run' },
        { kind: 'text', text: ' tail' },
      ],
    ],
    [
      '##lead## rest',
      [
        { kind: 'chip', text: 'lead' },
        { kind: 'text', text: ' rest' },
      ],
    ],
    [
      'a ##   ## b',
      [
        { kind: 'text', text: 'a ' },
        { kind: 'text', text: ' b' },
      ],
    ],
    [
      'a ##open to the end',
      [
        { kind: 'text', text: 'a ' },
        { kind: 'chip', text: 'open to the end' },
      ],
    ],
    ['', []],
  ])('%j', (text, pieces) => {
    expect(splitHighlights(text)).toEqual(pieces);
  });
});

describe('date formatting in the local zone', () => {
  it('formats seconds as local date and time', () => {
    const local = new Date(2025, 2, 7, 9, 5).getTime() / 1000;
    expect(formatDate(local)).toBe('2025-03-07');
    expect(formatDateTime(local)).toBe('2025-03-07 09:05');
  });
});

describe('viewport scale', () => {
  it.each([
    [320, 568, 320 / 430, '430px', `${568 / (320 / 430)}px`],
    [430, 956, 1, '', ''],
    [480, 900, 1, '', ''],
  ])('window %i x %i', (width, height, scale, bodyWidth, bodyHeight) => {
    const win = { innerWidth: width, innerHeight: height, document } as unknown as Window;
    expect(applyViewportScale(win)).toBeCloseTo(scale, 6);
    expect(document.body.style.width).toBe(bodyWidth);
    expect(document.body.style.height).toBe(bodyHeight);
    expect(document.body.style.transform).toBe(scale < 1 ? `scale(${scale})` : '');
  });
});
