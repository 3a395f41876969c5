// Reseller levels 1-4; any other level is shown as level 1 (its own number stays on the chip).
export const retailerLevels: Record<number, { color: string; nameKey: string }> = {
  1: { color: '#9E9E9E', nameKey: 'retailer:retailerStats.levelL1' },
  2: { color: '#2196F3', nameKey: 'retailer:retailerStats.levelL2' },
  3: { color: '#9C27B0', nameKey: 'retailer:retailerStats.levelL3' },
  4: { color: '#FF9800', nameKey: 'retailer:retailerStats.levelL4' },
};

export function levelLook(level: number | null | undefined) {
  return retailerLevels[level ?? 1] ?? retailerLevels[1];
}

export type UpgradeHint = { kind: 'usersNeeded'; count: number } | { kind: 'contentProof' } | null;

export function upgradeHint(stats: { paidUserCount?: number; nextLevelRequirement?: number; needContentProof?: boolean }): UpgradeHint {
  const paid = stats.paidUserCount ?? 0;
  if (typeof stats.nextLevelRequirement === 'number' && stats.nextLevelRequirement > paid) {
    return { kind: 'usersNeeded', count: stats.nextLevelRequirement - paid };
  }
  if (stats.needContentProof) return { kind: 'contentProof' };
  return null;
}
