import { describe, expect, it } from 'vitest';
import { formatCode, normalizeCode, parseSwitchCode } from './activationCode';

describe('normalizeCode', () => {
  it.each([
    ['abcd-1234', 'ABCD1234'],
    ['straße', 'STRASSE'],
    ['äbc Ödé', 'BCD'],
    [' a.b/c_d!', 'ABCD'],
    ['abcd1234efgh5678X', 'ABCD1234EFGH5678'],
    // the cap applies after ß has grown into two letters
    ['abcdefghijklmnoß', 'ABCDEFGHIJKLMNOS'],
    ['', ''],
  ])('%j → %j', (input, expected) => {
    expect(normalizeCode(input)).toBe(expected);
  });
});

describe('formatCode', () => {
  it.each([
    ['abcd', 'ABCD'],
    ['abcde', 'ABCD-E'],
    ['ab cd-ef/gh', 'ABCD-EFGH'],
    ['ABCDEFGH', 'ABCD-EFGH'],
    ['ABC-EFGH', 'ABCE-FGH'],
    ['abcd1234efgh5678z', 'ABCD-1234-EFGH-5678'],
    ['----', ''],
  ])('%j → %j', (input, expected) => {
    expect(formatCode(input)).toBe(expected);
  });
});

describe('parseSwitchCode', () => {
  it.each([
    ['MODEGOLIVE', 'prod'],
    ['modestaged', 'test'],
    ['mode-staged', 'test'],
    ['MODE-BUIL-D', 'dev'],
    [' mode build\t', 'dev'],
    ['MODEBUILD1', null],
    ['MODEBUIL', null],
    ['MODE_BUILD', null],
    ['', null],
  ])('%j → %j', (input, expected) => {
    expect(parseSwitchCode(input)).toBe(expected);
  });
});
