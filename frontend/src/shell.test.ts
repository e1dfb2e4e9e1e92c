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

describe('httpFetch', () => {
  it('sends headers as pairs and leaves out a missing body', async () => {
    const bridge = installBridge(async () => ({ status: 200, headers: [], body: '' }));

    await httpFetch('https://svc.test/a', { method: 'GET', headers: { Accept: 'application/json' } });
    await httpFetch('https://svc.test/b', { method: 'POST', headers: {}, body: '{}' });

    expect(vi.mocked(bridge.invoke).mock.calls).toEqual([
      ['http.fetch', { url: 'https://svc.test/a', method: 'GET', headers: [['Accept', 'application/json']] }],
      ['http.fetch', { url: 'https://svc.test/b', method: 'POST', headers: [], body: '{}' }],
    ]);
  });

  it.each([
    [199, false],
    [200, true],
    [299, true],
    [300, false],
    [404, false],
  ])('status %i counts as ok: %s', async (status, ok) => {
    installBridge(async () => ({ status, headers: [], body: '' }));
    expect((await httpFetch('https://svc.test/', { method: 'GET', headers: {} })).ok).toBe(ok);
  });

  it('reads the body as text or JSON; non-JSON rejects with the parser error', async () => {
    installBridge(async () => ({ status: 200, headers: [], body: '{"id":"x"}' }));
    const good = await httpFetch('https://svc.test/', { method: 'GET', headers: {} });
    expect(await good.text()).toBe('{"id":"x"}');
    expect(await good.json()).toEqual({ id: 'x' });

    installBridge(async () => ({ status: 200, headers: [], body: 'oops' }));
    const bad = await httpFetch('https://svc.test/', { method: 'GET', headers: {} });
    await expect(bad.json()).rejects.toBeInstanceOf(SyntaxError);
  });

  it('rejects with the bridge error, and without a bridge at all', async () => {
    const refused = new Error('URL nicht erlaubt');
    installBridge(() => Promise.reject(refused));
    await expect(httpFetch('https://elsewhere/', { method: 'GET', headers: {} })).rejects.toBe(refused);

    delete (window as { __KALDO__?: unknown }).__KALDO__;
    await expect(httpFetch('https://svc.test/', { method: 'GET', headers: {} })).rejects.toThrow();
  });
});

describe('closeWindow', () => {
  it('asks the shell to close and ignores a refusal', async () => {
    const bridge = installBridge(() => Promise.reject(new Error('not allowed')));
    await expect(closeWindow()).resolves.toBeUndefined();
    expect(bridge.invoke).toHaveBeenCalledWith('window.close', undefined);
  });
});
