import { afterEach, describe, expect, it, vi } from 'vitest';
import { closeWindow, httpFetch } from './shell';

function installBridge(invoke: (cmd: string, args?: unknown) => Promise<unknown>) {
  Object.defineProperty(window, '__KALDO__', {
    value: { invoke: vi.fn(invoke), listen: vi.fn() },
    configurable: true,
  });
  return window.__KALDO__!;
}

afterEach(() => {
  delete (window as { __KALDO__?: unknown }).__KALDO__;
});

type Answer = (args: Record<string, unknown>) => Promise<unknown>;

/** A shell whose HTTP bridge answers each step by command name; request id 7. */
function installHttp(answers: Partial<Record<string, Answer>> = {}) {
  const steps: Record<string, Answer> = {
    'http.fetch': async () => 7,
    'http.fetch_send': async () => ({ status: 200, headers: [['content-type', 'application/json']] }),
    'http.fetch_read_body': async () => '{"id":"x"}',
    'http.fetch_cancel_body': async () => null,
    ...answers,
  };
  return installBridge((cmd, args) => steps[cmd]!(args as Record<string, unknown>));
}

const GET = { method: 'GET', headers: {} };

describe('httpFetch', () => {
  it('sends headers as pairs and leaves out a missing body', async () => {
    const bridge = installHttp();

    await httpFetch('https://svc.test/a', { method: 'GET', headers: { Accept: 'application/json' } });
    await httpFetch('https://svc.test/b', { method: 'POST', headers: {}, body: '{}' });

    expect(vi.mocked(bridge.invoke).mock.calls).toEqual([
      ['http.fetch', { url: 'https://svc.test/a', method: 'GET', headers: [['Accept', 'application/json']] }],
      ['http.fetch_send', { rid: 7 }],
      ['http.fetch', { url: 'https://svc.test/b', method: 'POST', headers: [], body: '{}' }],
      ['http.fetch_send', { rid: 7 }],
    ]);
  });

  it('answers with the head and reads the body once, only when asked', async () => {
    const bridge = installHttp();

    const response = await httpFetch('https://svc.test/', GET);
    expect(response.headers).toEqual([['content-type', 'application/json']]);
    expect(vi.mocked(bridge.invoke)).not.toHaveBeenCalledWith('http.fetch_read_body', expect.anything());

    expect(await response.text()).toBe('{"id":"x"}');
    expect(await response.json()).toEqual({ id: 'x' });
    expect(await response.text()).toBe('{"id":"x"}');
    const reads = vi.mocked(bridge.invoke).mock.calls.filter(([cmd]) => cmd === 'http.fetch_read_body');
    expect(reads).toEqual([['http.fetch_read_body', { rid: 7 }]]);
  });

  it.each([
    [199, false],
    [200, true],
    [299, true],
    [300, false],
    [404, false],
  ])('status %i counts as ok: %s', async (status, ok) => {
    installHttp({ 'http.fetch_send': async () => ({ status, headers: [] }) });
    expect((await httpFetch('https://svc.test/', GET)).ok).toBe(ok);
  });

  it('rejects a body that is not JSON with the parser error, and one that cannot be read with the bridge error', async () => {
    installHttp({ 'http.fetch_read_body': async () => 'oops' });
    await expect((await httpFetch('https://svc.test/', GET)).json()).rejects.toBeInstanceOf(SyntaxError);

    const broken = new Error('Verbindung abgebrochen');
    installHttp({ 'http.fetch_read_body': () => Promise.reject(broken) });
    const response = await httpFetch('https://svc.test/', GET);
    await expect(response.text()).rejects.toBe(broken);
    await expect(response.json()).rejects.toBe(broken);
  });

  it('rejects with the bridge error of either step, and without a bridge at all', async () => {
    const refused = new Error('URL nicht erlaubt');
    installHttp({ 'http.fetch': () => Promise.reject(refused) });
    await expect(httpFetch('https://elsewhere/', GET)).rejects.toBe(refused);

    const unreachable = new Error('Could not connect');
    installHttp({ 'http.fetch_send': () => Promise.reject(unreachable) });
    await expect(httpFetch('https://svc.test/', GET)).rejects.toBe(unreachable);

    delete (window as { __KALDO__?: unknown }).__KALDO__;
    await expect(httpFetch('https://svc.test/', GET)).rejects.toThrow();
  });

  it('discards an unread body and ignores that it was gone already', async () => {
    const bridge = installHttp({ 'http.fetch_cancel_body': () => Promise.reject(new Error('request 7 not found')) });
    const response = await httpFetch('https://svc.test/', GET);

    await expect(response.discard()).resolves.toBeUndefined();
    expect(bridge.invoke).toHaveBeenLastCalledWith('http.fetch_cancel_body', { rid: 7 });
  });
});

describe('closeWindow', () => {
  it('asks the shell to close and ignores a refusal', async () => {
    const bridge = installBridge(() => Promise.reject(new Error('not allowed')));
    await expect(closeWindow()).resolves.toBeUndefined();
    expect(bridge.invoke).toHaveBeenCalledWith('window.close', undefined);
  });
});
