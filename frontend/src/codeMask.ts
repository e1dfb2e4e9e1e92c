// The activation code is a secret: no message the page shows or logs may hold it.
import { formatCode, normalizeCode } from './activationCode';
import { pathSegment, SERVICE_BASE_URLS } from './api';

/** What a message shows in place of the activation code. */
export const CODE_MASK = '***';

// Shorter forms would garble ordinary words, and they give nothing away.
const MIN_FORM_LENGTH = 4;
// Where the path segment after a service base URL ends.
const SEGMENT_END = /[/?#)\s]/;

/** The code as typed, upper-cased, as the page shows it and without dashes, percent-encoded. */
function codeForms(code: string): string[] {
  const trimmed = code.trim();
  const encoded = pathSegment(trimmed);
  const forms = [
    trimmed,
    trimmed.toUpperCase(),
    formatCode(trimmed),
    normalizeCode(trimmed),
    encoded,
    encoded.replace(/%[0-9A-F]{2}/g, (escape) => escape.toLowerCase()),
  ];
  return [...new Set(forms)].filter((form) => [...form].length >= MIN_FORM_LENGTH);
}

function maskOnce(text: string, forms: readonly string[], bases: readonly string[]): string {
  const ranges: [number, number][] = [];
  for (const base of bases) {
    if (base === '') continue;
    for (let at = text.indexOf(base); at !== -1; at = text.indexOf(base, at + 1)) {
      const start = at + base.length;
      let end = start;
      while (end < text.length && !SEGMENT_END.test(text[end])) end++;
      if (end > start) ranges.push([start, end]);
    }
  }
  for (const form of forms) {
    for (let at = text.indexOf(form); at !== -1; at = text.indexOf(form, at + 1)) {
      ranges.push([at, at + form.length]);
    }
  }
  ranges.sort((a, b) => a[0] - b[0]);
  let masked = '';
  let copied = 0;
  for (let i = 0; i < ranges.length; ) {
    const start = ranges[i][0];
    let end = ranges[i][1];
    for (i++; i < ranges.length && ranges[i][0] <= end; i++) end = Math.max(end, ranges[i][1]);
    masked += text.slice(copied, start) + CODE_MASK;
    copied = end;
  }
  return masked + text.slice(copied);
}

/**
 * `text` with every form of `code` replaced by the mask, and with it the path segment after each
 * of `bases` (up to `/`, `?`, `#`, `)` or white space): the lookup's URL and any hop below it.
 */
export function maskCode(
  text: string,
  code: string,
  bases: readonly string[] = Object.values(SERVICE_BASE_URLS),
): string {
  const forms = codeForms(code);
  // A mask can complete what was left of a form next to it; each further pass only shortens.
  for (;;) {
    const masked = maskOnce(text, forms, bases);
    if (masked === text) return masked;
    text = masked;
  }
}
