// Fits the 430-px design into a narrower window by scaling the page body.
export const DESIGN_WIDTH = 430;

export function applyViewportScale(win: Window = window): number {
  const width = win.innerWidth;
  const height = win.innerHeight;
  const scale = Math.min(1, width / DESIGN_WIDTH);
  const body = win.document.body.style;
  if (scale < 1) {
    body.width = `${DESIGN_WIDTH}px`;
    body.height = `${height / scale}px`;
    body.transform = `scale(${scale})`;
    body.transformOrigin = 'top left';
    console.log(`[Viewport] Scaling UI: ${scale.toFixed(4)}x (window: ${width}x${height}, design width: ${DESIGN_WIDTH})`);
  } else {
    body.width = '';
    body.height = '';
    body.transform = '';
    body.transformOrigin = '';
    console.log(`[Viewport] No scaling needed (window: ${width}x${height})`);
  }
  return scale;
}

export function Viewport(): void {
  applyViewportScale();
  window.addEventListener('resize', () => applyViewportScale());
}
