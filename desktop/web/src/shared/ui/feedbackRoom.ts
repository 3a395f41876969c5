// The feedback button floats at a fixed place near the left edge of every screen. Screens keep the strip it
// sits in clear of text and controls, including while they scroll.

/** The button's place in the screens' area (the window below any bar): 8 px from the left, 84 px from the top,
 * 40 px across. */
export const FEEDBACK_BUTTON = { left: 8, top: 84, size: 40 } as const;
/** Width from the window's left edge that content keeps clear: the button and 8 px beside it. */
export const FEEDBACK_ROOM = FEEDBACK_BUTTON.left + FEEDBACK_BUTTON.size + 8;
/** What a page inside the layout's 16 px padding adds on its left. */
export const FEEDBACK_GUTTER = FEEDBACK_ROOM - 16;
