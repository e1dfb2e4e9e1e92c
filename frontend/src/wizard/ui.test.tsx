import { cleanup, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ScreenTop } from './ui';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The DOM here lays nothing out, so each case says how tall the content is and how tall the box.
function renderWithHeights(content: number, box: number) {
  vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockReturnValue(content);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(box);
  render(
    <ScreenTop>
      <p>Text</p>
    </ScreenTop>,
  );
  return screen.getByTestId('screen-top');
}

describe('ScreenTop', () => {
  it.each([
    { content: 300, box: 300, focusable: false },
    { content: 301, box: 300, focusable: false },
    { content: 420, box: 300, focusable: true },
  ])('takes the keyboard focus only while it scrolls: $content in $box', ({ content, box, focusable }) => {
    const top = renderWithHeights(content, box);
    expect(top.getAttribute('tabindex')).toBe(focusable ? '0' : null);
  });
});
