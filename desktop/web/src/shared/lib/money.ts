// Cloud amounts are integer US cents; shown with two decimals and no digit grouping.

/** "12.34" for 1234 cents; anything that is not a finite number counts as 0. */
export function centsText(cents: number | undefined | null): string {
  const value = typeof cents === 'number' && Number.isFinite(cents) ? cents : 0;
  return (value / 100).toFixed(2);
}

/** "$12.34" for 1234 cents. */
export function formatCents(cents: number | undefined | null): string {
  return '$' + centsText(cents);
}
