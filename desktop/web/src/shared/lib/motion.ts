// Endless animations. In the desktop window every frame the web view draws costs the web process and the
// program that shows it about the same, whatever changed, so a loop drawn at the display's rate keeps a core
// busy. The decorative loops (glows and pulses) therefore run on one shared clock of a few frames a second and
// move only transform and opacity of layers of their own; they stand still while the window is hidden or
// another window has the focus, and stay at rest when the system asks for reduced motion. Other endless CSS
// animations that must stay smooth (the scrolling notice) carry PAUSABLE_CLASS and stand still the same way.
import { useEffect, type RefObject } from 'react';

/** Frames a second of the decorative loops. */
export const AMBIENT_FPS = 5;
export const PAUSABLE_CLASS = 'zelto-pausable';
const MOTION_ATTRIBUTE = 'data-motion';
const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)';

/** Global styles that stop the pausable CSS animations while the window is not looked at. */
export const pausableMotionStyles = {
  [`html[${MOTION_ATTRIBUTE}="paused"] .${PAUSABLE_CLASS}`]: { animationPlayState: 'paused !important' },
} as const;

/** What a loop shows at a phase of its period (0 to 1); phase 0 is also its look at rest. */
export type LoopFrame = (phase: number) => { transform: string; opacity: number };

interface Loop {
  element: HTMLElement;
  periodMs: number;
  frame: LoopFrame;
}

const loops = new Set<Loop>();
let lookedAt = true;
let reducedMotion = false;
let timer: ReturnType<typeof setInterval> | undefined;

function show(loop: Loop, phase: number) {
  const { transform, opacity } = loop.frame(phase);
  loop.element.style.transform = transform;
  loop.element.style.opacity = String(opacity);
}

function tick() {
  // One clock for every loop: all of them change in the same frame.
  const now = performance.now();
  for (const loop of loops) show(loop, (now % loop.periodMs) / loop.periodMs);
}

function reschedule() {
  const run = lookedAt && !reducedMotion && loops.size > 0;
  if (run && timer === undefined) {
    tick();
    timer = setInterval(tick, 1000 / AMBIENT_FPS);
  } else if (!run && timer !== undefined) {
    clearInterval(timer);
    timer = undefined;
  }
  // Reduced motion: every loop at rest. A window not looked at keeps the frame it last showed.
  if (reducedMotion) for (const loop of loops) show(loop, 0);
}

/** Adds a loop to the shared clock; returns its removal. */
export function addAmbientLoop(element: HTMLElement, periodMs: number, frame: LoopFrame): () => void {
  const loop = { element, periodMs, frame };
  loops.add(loop);
  show(loop, 0);
  reschedule();
  return () => {
    loops.delete(loop);
    reschedule();
  };
}

/** Runs the loop on the element of `ref` while the component is mounted. */
export function useAmbientLoop(ref: RefObject<HTMLElement | null>, periodMs: number, frame: LoopFrame) {
  useEffect(() => {
    const element = ref.current;
    return element ? addAmbientLoop(element, periodMs, frame) : undefined;
  }, [ref, periodMs, frame]);
}

/** Follows the window's visibility, focus and the reduced-motion setting; returns the clean-up. */
export function startMotionGate(win: Window = window): () => void {
  const doc = win.document;
  const reduced = win.matchMedia?.(REDUCED_MOTION_QUERY);
  const update = () => {
    lookedAt = doc.visibilityState !== 'hidden' && doc.hasFocus();
    reducedMotion = !!reduced?.matches;
    doc.documentElement.setAttribute(MOTION_ATTRIBUTE, lookedAt ? 'running' : 'paused');
    reschedule();
  };
  update();
  doc.addEventListener('visibilitychange', update);
  win.addEventListener('focus', update);
  win.addEventListener('blur', update);
  reduced?.addEventListener('change', update);
  return () => {
    doc.removeEventListener('visibilitychange', update);
    win.removeEventListener('focus', update);
    win.removeEventListener('blur', update);
    reduced?.removeEventListener('change', update);
  };
}

// Loop shapes. Each eases in and out (smoothstep) as the CSS animations they stand for did.
const ease = (t: number) => t * t * (3 - 2 * t);
const thereAndBack = (phase: number) => ease(phase < 0.5 ? phase * 2 : 2 - phase * 2);

/** A disc behind something of its size that grows by the factor `grow` while fading, over the first `until`
 * of the period, then stays out of sight until the period ends. */
export function pulseOut(grow: number, until: number): LoopFrame {
  return (phase) => {
    const e = ease(Math.min(phase / until, 1));
    return { transform: `scale(${1 + (grow - 1) * e})`, opacity: 1 - e };
  };
}

/** A disc that grows by the factor `grow` while fading until the middle of the period, and comes back. */
export function swell(grow: number): LoopFrame {
  return (phase) => {
    const e = thereAndBack(phase);
    return { transform: `scale(${1 + (grow - 1) * e})`, opacity: 1 - e };
  };
}

/** A layer that fades in until the middle of the period and out again. */
export const brighten: LoopFrame = (phase) => ({ transform: 'none', opacity: thereAndBack(phase) });
