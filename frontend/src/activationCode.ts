import type { Env } from './api';

/** How long the environment switch notice stays, in ms. */
export const SWITCH_NOTICE_MS = 2500;

const CODE_LENGTH = 16;
const GROUP = 4;

// Hidden words that point the page at another service environment.
const SWITCH_CODES: Readonly<Record<string, Env>> = {
  MODEGOLIVE: 'prod',
  MODESTAGED: 'test',
  MODEBUILD: 'dev',
};

/** Code characters only: full Unicode upper-casing first, so ß counts as SS. */
export function normalizeCode(text: string): string {
  return text
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, '')
    .slice(0, CODE_LENGTH);
}

/** Normalised code in dash-separated groups of four, never ending in a dash. */
export function formatCode(text: string): string {
  return (
    normalizeCode(text)
      .match(/.{1,4}/g)
      ?.join('-') ?? ''
  );
}

/** Position in formatCode's output just after the first `count` code characters. */
export function formattedOffset(count: number): number {
  return count === 0 ? 0 : count + Math.floor((count - 1) / GROUP);
}

export function parseSwitchCode(text: string): Env | null {
  const word = text.replace(/[-\s]/g, '').toUpperCase();
  return Object.hasOwn(SWITCH_CODES, word) ? SWITCH_CODES[word] : null;
}
