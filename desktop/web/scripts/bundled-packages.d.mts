import type { Plugin } from 'vite';
export const BUNDLED_PACKAGES_FILE: string;
export function lockPathOf(root: string, file: string): string | null;
export function bundledPackagesPlugin(): Plugin;
