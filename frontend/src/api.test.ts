import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  activateDevice,
  agentDownloadUrl,
  ApiError,
  collectHardware,
  downloadAgent,
  installAgent,
  lookupInstaller,
  onDownloadProgress,
  readErrorBody,
  reportInstalled,
  SERVICE_BASE_URLS,
  type HardwareIds,
} from './api';
import * as shell from './shell';
import { response } from './testing/fakes';

vi.mock('./shell');

const httpFetch = vi.mocked(shell.httpFetch);
const invoke = vi.mocked(shell.invoke);
const BASE = 'https://svc.test/device/v1/deviceinstaller/';

describe('SERVICE_BASE_URLS', () => {
  it('gives every environment an https base ending in the installer path', () => {
    for (const url of Object.values(SERVICE_BASE_URLS)) {
      expect(url).toMatch(/^https:\/\/[^/]+\/device\/v1\/deviceinstaller\/$/);
    }
  });
});

describe('readErrorBody', () => {
  it.each([
    ['{"error":"Code unbekannt","code":7}', 'Code unbekannt'],
    ['{"message":"nope"}', '{"message":"nope"}'],
    ['{"error":null}', '{"error":null}'],
    ['null', 'null'],
    ['42', '42'],
    ['"text"', '"text"'],
    ['<html>Bad Gateway</html>', '<html>Bad Gateway</html>'],
    ['', ''],
  ])('%j → %j', async (body, expected) => {
    expect(await readErrorBody(response(500, body))).toBe(expected);
  });

  it('gives the empty text when the body cannot be read', async () => {
    expect(await readErrorBody({ text: () => Promise.reject(new Error('gone')) })).toBe('');
  });
});

describe('lookupInstaller', () => {
  it.each([
    ['ABCD-EFGH-IJKL-MNOP', 'ABCD-EFGH-IJKL-MNOP'],
    ['a/b?c#d%e f', 'a%2Fb%3Fc%23d%25e%20f'],
    ['ä', '%C3%A4'],
    ['.', '%2E'],
    ['..', '%2E%2E'],
    ['...', '...'],
    ['a.b', 'a.b'],
  ])('GETs the code %j as one path segment', async (code, segment) => {
    httpFetch.mockResolvedValue(response(200, '{"id":"inst-1"}'));

    await lookupInstaller(BASE, code);

    expect(httpFetch).toHaveBeenCalledWith(BASE + segment, {
      method: 'GET',
      headers: { Accept: 'application/json' },
    });
  });

  it.each([
    ['{"id":"inst-1","deviceType":"Notebook"}', { id: 'inst-1', deviceType: 'Notebook' }],
    ['null', null],
  ])('returns the body %j as parsed', async (body, expected) => {
    httpFetch.mockResolvedValue(response(200, body));
    expect(await lookupInstaller(BASE, 'X')).toEqual(expected);
  });

  it('raises ApiError with status and error text for a non-2xx answer', async () => {
    httpFetch.mockResolvedValue(response(404, '{"error":"Code unbekannt"}'));

    const error = await lookupInstaller(BASE, 'X').catch((e: unknown) => e);

    expect(error).toBeInstanceOf(ApiError);
    expect(error).toMatchObject({
      name: 'ApiError',
      message: 'installer lookup failed',
      status: 404,
      body: 'Code unbekannt',
    });
  });

  it('passes bridge and parser failures on unchanged', async () => {
    const refused = new Error('URL nicht erlaubt');
    httpFetch.mockRejectedValueOnce(refused);
    await expect(lookupInstaller(BASE, 'X')).rejects.toBe(refused);

    httpFetch.mockResolvedValueOnce(response(200, '<html>'));
    await expect(lookupInstaller(BASE, 'X')).rejects.toBeInstanceOf(SyntaxError);
  });
});

describe('activateDevice', () => {
  it('POSTs the five hardware keys in fixed order, nulls included', async () => {
    httpFetch.mockResolvedValue(response(200, '{"deviceId":"d-1","installToken":"t-1"}'));
    // out of order and one key missing, as a careless native side might send it
    const hardware = {
      platform: 'debian',
      systemName: 'host1',
      serialNumber: 'SN1',
      biosSerialNumber: null,
    } as unknown as HardwareIds;

    const activated = await activateDevice(BASE, 'inst-1', hardware);

    expect(activated).toEqual({ deviceId: 'd-1', installToken: 't-1' });
    expect(httpFetch).toHaveBeenCalledWith(`${BASE}inst-1/activate`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
      body:
        '{"serialNumber":"SN1","biosSerialNumber":null,"systemName":"host1",' +
        '"autopilotHardwareHash":null,"platform":"debian"}',
    });
  });

  it('raises ApiError "activation failed" for a non-2xx answer', async () => {
    httpFetch.mockResolvedValue(response(409, 'already active'));
    await expect(activateDevice(BASE, 'inst-1', {} as HardwareIds)).rejects.toMatchObject({
      name: 'ApiError',
      message: 'activation failed',
      status: 409,
      body: 'already active',
    });
  });
});

describe('reportInstalled', () => {
  it.each([
    ['tok-1', '{"token":"tok-1"}'],
    [undefined, '{}'],
  ])('POSTs token %j as %s', async (token, body) => {
    httpFetch.mockResolvedValue(response(204));

    await reportInstalled(BASE, 'inst-1', token);

    expect(httpFetch).toHaveBeenCalledWith(`${BASE}inst-1/installed`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
    });
  });

  it('resolves whatever happens to the request', async () => {
    httpFetch.mockRejectedValueOnce(new Error('Verbindung fehlgeschlagen'));
    await expect(reportInstalled(BASE, 'inst-1', 't')).resolves.toBeUndefined();

    const text = vi.fn(async () => 'boom');
    httpFetch.mockResolvedValueOnce({ ...response(500), text });
    await expect(reportInstalled(BASE, 'inst-1', 't')).resolves.toBeUndefined();
    expect(text).not.toHaveBeenCalled();
  });

  it('drops the body without waiting for it', async () => {
    const discard = vi.fn(() => new Promise<void>(() => {}));
    httpFetch.mockResolvedValueOnce({ ...response(204), discard });

    await expect(reportInstalled(BASE, 'inst-1', 't')).resolves.toBeUndefined();
    expect(discard).toHaveBeenCalledOnce();
  });
});

describe('native commands', () => {
  beforeEach(() => {
    invoke.mockResolvedValue(undefined);
  });

  it('calls each command with its argument names', async () => {
    await collectHardware();
    await downloadAgent(agentDownloadUrl(BASE, 'inst-1'));
    await installAgent('d-1', '/tmp/kaldo-x/agent.deb');

    expect(invoke.mock.calls).toEqual([
      ['collect_hardware'],
      ['download_agent', { url: `${BASE}inst-1/download` }],
      ['install_agent', { deviceId: 'd-1', agentPath: '/tmp/kaldo-x/agent.deb' }],
    ]);
  });

  it('hands download-progress payloads to the handler and returns the unsubscribe', async () => {
    const unlisten = vi.fn(async () => {});
    vi.mocked(shell.listen).mockResolvedValue(unlisten);
    const handler = vi.fn();

    expect(await onDownloadProgress(handler)).toBe(unlisten);
    const [event, shellHandler] = vi.mocked(shell.listen).mock.calls[0]!;
    shellHandler({ event: 'download-progress', payload: { downloaded: 5, total: 10 } });

    expect(event).toBe('download-progress');
    expect(handler).toHaveBeenCalledWith({ downloaded: 5, total: 10 });
  });
});
