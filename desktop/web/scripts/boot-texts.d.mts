import type { Plugin } from 'vite';
export const BOOT_TEXTS_MARK: string;
export function bootLoadingTexts(): Record<string, string>;
export function withBootTexts(html: string): string;
export function bootTextsPlugin(): Plugin;
