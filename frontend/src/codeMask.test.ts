import { describe, expect, it } from 'vitest';
import { SERVICE_BASE_URLS } from './api';
import { maskCode } from './codeMask';

const { prod, test, dev } = SERVICE_BASE_URLS;

describe('maskCode', () => {
  it.each([
    ['the lookup URL', `request failed (${prod}KQ7Z-WP4M-9XRS-S3VH)`, `request failed (${prod}***)`],
    ['every environment', `${test}KQ7Z-WP4M-9XRS-S3VH ${dev}X`, `${test}*** ${dev}***`],
    [
      'up to the end of the segment',
      `${prod}SOMETHING-ELSE/activate ${prod}A?b ${prod}B#c ${prod}C\tx`,
      `${prod}***/activate ${prod}***?b ${prod}***#c ${prod}***\tx`,
    ],
    ['up to the end of the text', `at ${prod}ABCD`, `at ${prod}***`],
    ['not an empty segment', `(${prod}) ${prod}/x`, `(${prod}) ${prod}/x`],
    ['the code as shown and without dashes', 'a KQ7Z-WP4M-9XRS-S3VH b KQ7ZWP4M9XRSS3VH', 'a *** b ***'],
    [
      'a redirect hop elsewhere',
      'too many redirects (https://other.example/x?c=KQ7Z-WP4M-9XRS-S3VH)',
      'too many redirects (https://other.example/x?c=***)',
    ],
    ['nothing else', 'url not allowed on the configured scope: https://x/', 'url not allowed on the configured scope: https://x/'],
  ])('masks %s', (_, text, masked) => {
    expect(maskCode(text, 'KQ7Z-WP4M-9XRS-S3VH')).toBe(masked);
  });

  it.each([
    ['as typed', 'säbcd-1', 'x säbcd-1 y', 'x *** y'],
    ['normalised', 'säbcd-1', 'x SBCD1 y', 'x *** y'],
    ['grouped', 'säbcd-1', 'x SBCD-1 y', 'x *** y'],
    ['percent-encoded', 'säbcd-1', 'x s%C3%A4bcd-1 y', 'x *** y'],
    ['percent-encoded in lower-case hex', 'säbcd-1', 'x s%c3%a4bcd-1 y', 'x *** y'],
    ['where forms overlap', 'abcd-efgh', 'ABCD-EFGHabcd-efgh', '***'],
    // Shorter forms would garble ordinary words; they give nothing away.
    ['not when shorter than four characters', 'ABC', 'ABC at ABCDE', 'ABC at ABCDE'],
    ['even where the mask meets the rest of a form', 'x***', 'xx***', '***'],
  ])('masks every form: %s', (_, code, text, masked) => {
    expect(maskCode(text, code)).toBe(masked);
  });

  it('masks the URL segment even of a short code', () => {
    expect(maskCode(`(${prod}AB)`, 'AB')).toBe(`(${prod}***)`);
  });
});
