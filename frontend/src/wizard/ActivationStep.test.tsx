import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SWITCH_NOTICE_MS } from '../activationCode';
import { SERVICE_BASE_URLS, type Env } from '../api';
import * as shell from '../shell';
import { deferred, response } from '../testing/fakes';
import { ActivationStep } from './ActivationStep';

vi.mock('../shell');

const httpFetch = vi.mocked(shell.httpFetch);

function setup(env: Env = 'prod') {
  const props = { env, onEnvChange: vi.fn(), onActivated: vi.fn(), onCancel: vi.fn() };
  render(<ActivationStep {...props} />);
  const field = screen.getByLabelText<HTMLInputElement>('Aktivierungscode');
  return { props, field };
}

/** One input event per character, as a keyboard would produce. */
function typeInto(field: HTMLInputElement, text: string) {
  for (const ch of text) fireEvent.input(field, { target: { value: field.value + ch } });
}

function paste(field: HTMLInputElement, text: string) {
  fireEvent.paste(field, { clipboardData: { getData: () => text } });
}

const notice = () => screen.queryByRole('status')?.textContent ?? null;
const errorBox = () => screen.queryByRole('alert')?.textContent ?? null;

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('code field', () => {
  it('is focused when the step is shown', () => {
    const { field } = setup();
    expect(field.id).toBe('activation-code');
    expect(document.activeElement).toBe(field);
  });

  it.each([
    ['typing is grouped as it goes', '', 'abcd1234efgh5678', 'ABCD-1234-EFGH-5678'],
    ['a seventeenth character is dropped', 'ABCD-1234-EFGH-5678', 'Z', 'ABCD-1234-EFGH-5678'],
    ['a letter outside A-Z never shows', 'AB', 'ä', 'AB'],
    ['ß becomes SS', 'A', 'ß', 'ASS'],
  ])('%s', (_, start, typed, shown) => {
    const { field } = setup();
    if (start) fireEvent.input(field, { target: { value: start } });
    typeInto(field, typed);
    expect(field.value).toBe(shown);
  });

  it('puts a deleted dash straight back and regroups after a deleted letter', () => {
    const { field } = setup();
    typeInto(field, 'ABCDEFGH');

    fireEvent.input(field, { target: { value: 'ABCDEFGH' } });
    expect(field.value).toBe('ABCD-EFGH');

    fireEvent.input(field, { target: { value: 'ABC-EFGH' } });
    expect(field.value).toBe('ABCE-FGH');
  });

  it.each([
    ['after a letter typed mid-group', 'ABCD-EFGH', 'ABXCD-EFGH', 3, 'ABXC-DEFG-H', 3],
    ['past a dash it just created', 'ABCD', 'ABCDE', 5, 'ABCD-E', 6],
  ])('keeps the caret %s', (_, start, raw, caret, shown, expected) => {
    const { field } = setup();
    fireEvent.input(field, { target: { value: start } });
    field.value = raw;
    field.setSelectionRange(caret, caret);

    fireEvent.input(field);

    expect(field.value).toBe(shown);
    expect(field.selectionStart).toBe(expected);
  });

  it.each([
    ['abcd efgh ijkl mnop', 'ABCD-EFGH-IJKL-MNOP'],
    ['MODEBUILD1', 'MODE-BUIL-D1'],
    ['', ''],
  ])('a paste of %j replaces the whole content', (text, shown) => {
    const { field } = setup();
    typeInto(field, 'ZZZZZ');
    field.setSelectionRange(1, 2);

    paste(field, text);

    expect(field.value).toBe(shown);
  });
});

describe('environment switch', () => {
  it.each([
    ['MODEGOLIVE', 'prod'],
    ['modestaged', 'test'],
    ['MODEBUILD', 'dev'],
  ] as const)('typing %s switches to %s on its last letter', (word, env) => {
    const { props, field } = setup('test');

    typeInto(field, word.slice(0, -1));
    expect(props.onEnvChange).not.toHaveBeenCalled();
    typeInto(field, word.slice(-1));

    expect(props.onEnvChange).toHaveBeenCalledWith(env);
    expect(field.value).toBe('');
    expect(notice()).toBe(`Umgebung gewechselt: ${env}`);
  });

  it('works when pasted, also twice into the empty field', () => {
    const { props, field } = setup();

    paste(field, 'mode-staged');
    paste(field, 'mode-staged');

    expect(props.onEnvChange.mock.calls).toEqual([['test'], ['test']]);
    expect(field.value).toBe('');
  });

  it('shows the notice for 2.5 s, restarted by a second switch', () => {
    vi.useFakeTimers();
    const { field } = setup();

    paste(field, 'MODESTAGED');
    act(() => {
      vi.advanceTimersByTime(1000);
    });
    paste(field, 'MODEBUILD');
    expect(notice()).toBe('Umgebung gewechselt: dev');

    act(() => {
      vi.advanceTimersByTime(SWITCH_NOTICE_MS - 1);
    });
    expect(notice()).toBe('Umgebung gewechselt: dev');
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(notice()).toBeNull();
  });
});

describe('submission', () => {
  beforeEach(() => {
    httpFetch.mockResolvedValue(response(200, '{"id":"inst-1","deviceType":"Notebook"}'));
  });

  it('asks for a code when the field is empty, next to a visible notice', () => {
    const { field } = setup();
    paste(field, 'MODEBUILD');

    fireEvent.keyDown(field, { key: 'Enter' });

    expect(errorBox()).toBe('Der Aktivierungscode ist erforderlich.');
    expect(notice()).toBe('Umgebung gewechselt: dev');
    expect(httpFetch).not.toHaveBeenCalled();
  });

  it.each(['button', 'Enter'])('looks the code up by %s at the current environment', async (how) => {
    const { props, field } = setup('dev');
    typeInto(field, 'abcdefgh');

    if (how === 'button') fireEvent.click(screen.getByTestId('proceed'));
    else fireEvent.keyDown(field, { key: 'Enter' });

    await vi.waitFor(() =>
      expect(props.onActivated).toHaveBeenCalledWith({ id: 'inst-1', deviceType: 'Notebook' }),
    );
    expect(httpFetch).toHaveBeenCalledWith(`${SERVICE_BASE_URLS.dev}ABCD-EFGH`, expect.anything());
  });

  it('locks the step behind the overlay while the lookup runs', async () => {
    const pending = deferred<ReturnType<typeof response>>();
    httpFetch.mockReturnValue(pending.promise);
    const { field } = setup();
    typeInto(field, 'A');

    fireEvent.click(screen.getByTestId('proceed'));

    expect(screen.getByTestId('overlay-status').textContent).toBe('Aktivierungscode wird geprüft…');
    expect(screen.getByTestId('progress-marquee')).toBeTruthy();
    expect(
      [field, screen.getByTestId('proceed'), screen.getByTestId('cancel')].map((e) =>
        e.hasAttribute('disabled'),
      ),
    ).toEqual([true, true, true]);
    await act(async () => pending.resolve(response(200, 'null')));
  });

  it.each([
    [
      'a service refusal',
      () => Promise.resolve(response(404, '{"error":"unknown"}')),
      'Ungültiger Aktivierungscode oder Serverfehler.',
    ],
    [
      'a bridge failure',
      () => Promise.reject(new Error('URL nicht erlaubt')),
      'Es ist ein Fehler aufgetreten: URL nicht erlaubt',
    ],
    ['a non-Error rejection', () => Promise.reject('kaputt'), 'Es ist ein Fehler aufgetreten: kaputt'],
    [
      'an answer that is not JSON',
      () => Promise.resolve(response(200, 'oops')),
      /^Es ist ein Fehler aufgetreten: .+JSON/,
    ],
  ])('reports %s and lets the user try again', async (_, answer, message) => {
    httpFetch.mockImplementation(answer);
    const { props, field } = setup();
    typeInto(field, 'abcd');

    fireEvent.click(screen.getByTestId('proceed'));

    await vi.waitFor(() => expect(errorBox()).toMatch(message));
    expect(screen.queryByTestId('progress-overlay')).toBeNull();
    expect(field.value).toBe('ABCD');
    expect(field.disabled).toBe(false);
    expect(props.onActivated).not.toHaveBeenCalled();

    typeInto(field, 'E');
    expect(errorBox()).toBeNull();
  });

  it('shows a transport failure without the code, its URL masked', async () => {
    httpFetch.mockImplementation((url) =>
      Promise.reject(new Error(`too many redirects (${url}) after KQ7ZWP4M9XRSS3VH`)),
    );
    const { field } = setup('test');
    typeInto(field, 'kq7zwp4m9xrss3vh');

    fireEvent.click(screen.getByTestId('proceed'));

    await vi.waitFor(() => expect(errorBox()).not.toBeNull());
    expect(errorBox()).toBe(
      `Es ist ein Fehler aufgetreten: too many redirects (${SERVICE_BASE_URLS.test}***) after ***`,
    );
  });
});
