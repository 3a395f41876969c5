import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AMBIENT_FPS, addAmbientLoop, pulseOut, startMotionGate } from './motion';

// A window whose visibility, focus and reduced-motion setting the test sets.
function fakeWindow() {
  let focused = true;
  let reduced = false;
  const queryListeners = new Set<() => void>();
  const win = Object.assign(new EventTarget(), {
    document: Object.assign(new EventTarget(), { visibilityState: 'visible', hasFocus: () => focused, documentElement: document.createElement('html') }),
    matchMedia: () => ({
      get matches() {
        return reduced;
      },
      addEventListener: (_: string, f: () => void) => queryListeners.add(f),
      removeEventListener: (_: string, f: () => void) => queryListeners.delete(f),
    }),
  });
  return {
    win: win as unknown as Window,
    blur() {
      focused = false;
      win.dispatchEvent(new Event('blur'));
    },
    focus() {
      focused = true;
      win.dispatchEvent(new Event('focus'));
    },
    hide() {
      (win.document as { visibilityState: string }).visibilityState = 'hidden';
      win.document.dispatchEvent(new Event('visibilitychange'));
    },
    reduce() {
      reduced = true;
      queryListeners.forEach((f) => f());
    },
  };
}

describe('ambient loops', () => {
  let stopGate: () => void;
  let removeLoop: () => void;
  let frames: number;
  let element: HTMLElement;
  let w: ReturnType<typeof fakeWindow>;
  beforeEach(() => {
    vi.useFakeTimers();
    w = fakeWindow();
    stopGate = startMotionGate(w.win);
    element = document.createElement('div');
    frames = 0;
    removeLoop = addAmbientLoop(element, 2000, (phase) => {
      frames++;
      return { transform: `scale(${1 + phase})`, opacity: 1 - phase };
    });
  });
  afterEach(() => {
    removeLoop();
    stopGate();
    vi.useRealTimers();
  });
  const framesIn = (ms: number) => {
    const before = frames;
    vi.advanceTimersByTime(ms);
    return frames - before;
  };

  it(`draws ${AMBIENT_FPS} frames a second while the window is looked at, none while unfocused or hidden`, () => {
    expect(framesIn(1000)).toBe(AMBIENT_FPS);
    expect(w.win.document.documentElement.getAttribute('data-motion')).toBe('running');
    w.blur();
    expect(framesIn(3000)).toBe(0);
    expect(w.win.document.documentElement.getAttribute('data-motion')).toBe('paused');
    w.focus();
    expect(framesIn(1000)).toBeGreaterThanOrEqual(AMBIENT_FPS);
    w.hide();
    expect(framesIn(3000)).toBe(0);
  });

  it('stands at rest and draws nothing when the system asks for reduced motion; stops once no loop is left', () => {
    vi.advanceTimersByTime(700);
    w.reduce();
    expect(element.style.transform).toBe('scale(1)');
    expect(element.style.opacity).toBe('1');
    expect(framesIn(3000)).toBe(0);
    removeLoop();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('loop shapes', () => {
  it('a pulse grows and fades over its part of the period, then stays out of sight', () => {
    const f = pulseOut(1.5, 0.7);
    expect(f(0)).toEqual({ transform: 'scale(1)', opacity: 1 });
    expect(f(0.7)).toEqual({ transform: 'scale(1.5)', opacity: 0 });
    expect(f(0.9)).toEqual({ transform: 'scale(1.5)', opacity: 0 });
  });
});
