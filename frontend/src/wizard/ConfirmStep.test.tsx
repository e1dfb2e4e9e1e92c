import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SERVICE_BASE_URLS, type InstallerInfo } from '../api';
import * as shell from '../shell';
import type { HttpResponse, ShellEvent } from '../shell';
import { deferred, response } from '../testing/fakes';
import { ConfirmStep, deviceLabel } from './ConfirmStep';

vi.mock('../shell');

const BASE = SERVICE_BASE_URLS.test;
const INSTALLER: InstallerInfo = { id: 'inst-1', deviceName: 'Laptop-17', deviceType: 'Notebook' };
const HARDWARE = {
  serialNumber: 'SN1',
  biosSerialNumber: null,
  systemName: 'host1',
  autopilotHardwareHash: null,
  platform: 'debian',
};

type Command = (args?: Record<string, unknown>) => Promise<unknown>;

/** A shell that enrols successfully unless a test overrides one of its parts. */
function fakeShell(
  overrides: {
    activate?: () => Promise<HttpResponse>;
    installed?: () => Promise<HttpResponse>;
    commands?: Record<string, Command>;
  } = {},
) {
  const log: string[] = [];
  let progressHandler: ((e: ShellEvent) => void) | undefined;
  const commands: Record<string, Command> = {
    collect_hardware: async () => HARDWARE,
    download_agent: async () => '/tmp/kaldo-1/agent.deb',
    install_agent: async () => 0,
    ...overrides.commands,
  };
  vi.mocked(shell.invoke).mockImplementation(async (cmd, args) => {
    log.push(cmd);
    return commands[cmd]!(args);
  });
  vi.mocked(shell.httpFetch).mockImplementation(async (url) => {
    const path = url.slice(BASE.length);
    log.push(path);
    if (path === 'inst-1/activate')
      return (
        overrides.activate ?? (async () => response(200, '{"deviceId":"dev-9","installToken":"tok-9"}'))
      )();
    if (path === 'inst-1/installed') return (overrides.installed ?? (async () => response(204)))();
    throw new Error(`unexpected ${url}`);
  });
  vi.mocked(shell.listen).mockImplementation(async (event, handler) => {
    log.push(`listen ${event}`);
    progressHandler = handler;
    return async () => {
      log.push('unlisten');
    };
  });
  return {
    log,
    emit: (payload: unknown) => act(() => progressHandler!({ event: 'download-progress', payload })),
  };
}

function setup(installer: InstallerInfo | null = INSTALLER) {
  const props = { env: 'test' as const, installer, onDone: vi.fn(), onBack: vi.fn() };
  render(<ConfirmStep {...props} />);
  return props;
}

const confirm = () => fireEvent.click(screen.getByTestId('confirm'));
const overlay = () => screen.queryByTestId('progress-overlay');
const errorBox = () => screen.queryByRole('alert')?.textContent ?? null;
const buttonsDisabled = () =>
  ['confirm', 'back'].map((id) => screen.getByTestId(id).hasAttribute('disabled'));

afterEach(cleanup);

describe('deviceLabel', () => {
  it.each([
    [{ deviceName: 'Laptop-17', deviceType: 'Notebook' }, 'Laptop-17 (Notebook)'],
    [{ deviceName: 'Laptop-17' }, 'Laptop-17 ()'],
    [{ deviceName: '', deviceType: 'Notebook' }, 'Notebook'],
    [{ deviceName: null, deviceType: 'Notebook' }, 'Notebook'],
    [{ deviceType: 'Notebook' }, 'Notebook'],
  ])('%j → %j', (fields, label) => {
    expect(deviceLabel({ id: 'x', ...fields })).toBe(label);
  });
});

it('without an installer shows only the error and a way back', () => {
  const props = setup(null);

  expect(errorBox()).toBe('Ungültige Installer-Information.');
  expect(screen.queryByTestId('confirm')).toBeNull();
  fireEvent.click(screen.getByTestId('back'));
  expect(props.onBack).toHaveBeenCalled();
});

describe('enrolment run', () => {
  it('runs every call in order, unsubscribing before the install, then finishes', async () => {
    const { log } = fakeShell();
    const props = setup();
    expect(screen.getByTestId('device-label').textContent).toBe('Laptop-17 (Notebook)');

    confirm();

    await vi.waitFor(() => expect(props.onDone).toHaveBeenCalled());
    expect(log).toEqual([
      'collect_hardware',
      'inst-1/activate',
      'listen download-progress',
      'download_agent',
      'unlisten',
      'install_agent',
      'inst-1/installed',
    ]);
    expect(vi.mocked(shell.invoke).mock.calls.slice(1)).toEqual([
      ['download_agent', { url: `${BASE}inst-1/download` }],
      ['install_agent', { deviceId: 'dev-9', agentPath: '/tmp/kaldo-1/agent.deb' }],
    ]);
    expect(vi.mocked(shell.httpFetch).mock.calls[1]![1].body).toBe('{"token":"tok-9"}');
  });

  it.each([
    ['activation refused', { activate: async () => response(500, 'down') }, 'Aktivierung fehlgeschlagen.'],
    [
      'activation unreachable',
      { activate: () => Promise.reject(new Error('Verbindung fehlgeschlagen')) },
      'Aktivierung fehlgeschlagen.',
    ],
    [
      'download failed',
      { commands: { download_agent: () => Promise.reject(new Error('Speicher voll')) } },
      'Download fehlgeschlagen.',
    ],
    [
      'install command failed',
      { commands: { install_agent: () => Promise.reject(new Error('pkexec abgelehnt')) } },
      'Installation fehlgeschlagen oder bereits vorhanden.',
    ],
    [
      'install exit code 1',
      { commands: { install_agent: async () => 1 } },
      'Installation fehlgeschlagen oder bereits vorhanden.',
    ],
  ])('%s: shows its message and the retry prompt', async (_, overrides, message) => {
    fakeShell(overrides);
    const props = setup();

    confirm();

    await vi.waitFor(() => expect(errorBox()).toBe(message));
    expect(screen.getByText('Möchtest du es erneut versuchen?')).toBeTruthy();
    expect(overlay()).toBeNull();
    expect(buttonsDisabled()).toEqual([false, false]);
    expect(props.onDone).not.toHaveBeenCalled();
  });

  it.each([
    ['exit code 3010', { commands: { install_agent: async () => 3010 } }],
    [
      'a failed installed report',
      { installed: () => Promise.reject(new Error('Verbindung fehlgeschlagen')) },
    ],
    ['an installed report answered 500', { installed: async () => response(500) }],
  ])('%s still counts as success', async (_, overrides) => {
    fakeShell(overrides);
    const props = setup();

    confirm();

    await vi.waitFor(() => expect(props.onDone).toHaveBeenCalled());
  });

  it('ends without a message when the hardware cannot be collected', async () => {
    const { log } = fakeShell({ commands: { collect_hardware: () => Promise.reject(new Error('kaputt')) } });
    setup();

    confirm();

    await vi.waitFor(() => expect(overlay()).toBeNull());
    expect(errorBox()).toBeNull();
    expect(buttonsDisabled()).toEqual([false, false]);
    expect(log).toEqual(['collect_hardware']);
  });

  it('without a deviceId fails in the install stage, after the download', async () => {
    const { log } = fakeShell({
      activate: async () => response(200, '{"installToken":"tok"}'),
      commands: {
        install_agent: async (args) =>
          args && 'deviceId' in args && args.deviceId !== undefined
            ? 0
            : Promise.reject(new Error('deviceId fehlt')),
      },
    });
    setup();

    confirm();

    await vi.waitFor(() => expect(errorBox()).toBe('Installation fehlgeschlagen oder bereits vorhanden.'));
    expect(log).toContain('download_agent');
  });

  it('a retry after a failed download starts again with a new activation', async () => {
    let downloads = 0;
    const { log } = fakeShell({
      commands: {
        download_agent: async () => {
          if (++downloads === 1) throw new Error('abgebrochen');
          return '/tmp/kaldo-2/agent.deb';
        },
      },
    });
    const props = setup();

    confirm();
    await vi.waitFor(() => expect(errorBox()).toBe('Download fehlgeschlagen.'));
    // The button was disabled during the run and lost the focus; it gets it back for the retry.
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('confirm')));
    confirm();
    await vi.waitFor(() => expect(props.onDone).toHaveBeenCalled());

    expect(log.slice(0, 5)).toEqual([
      'collect_hardware',
      'inst-1/activate',
      'listen download-progress',
      'download_agent',
      'unlisten',
    ]);
    expect(log.slice(5, 9)).toEqual([
      'collect_hardware',
      'inst-1/activate',
      'listen download-progress',
      'download_agent',
    ]);
  });
});

describe('progress overlay during the download', () => {
  let emit: (payload: unknown) => void;
  let download: ReturnType<typeof deferred<string>>;

  beforeEach(async () => {
    download = deferred<string>();
    ({ emit } = fakeShell({ commands: { download_agent: () => download.promise } }));
    setup();
    confirm();
    await vi.waitFor(() =>
      expect(screen.getByTestId('overlay-status').textContent).toBe(
        'Installationsdatei wird heruntergeladen…',
      ),
    );
  });

  afterEach(async () => {
    await act(async () => download.resolve('/tmp/kaldo-1/agent.deb'));
  });

  it('starts at 0 % with both buttons locked', () => {
    expect(screen.getByTestId('progress-fill').style.width).toBe('0%');
    expect(buttonsDisabled()).toEqual([true, true]);
  });

  it.each([
    [{ downloaded: 25, total: 200 }, '12.5%'],
    [{ downloaded: 300, total: 200 }, '100%'],
    [{ downloaded: -5, total: 200 }, '0%'],
    [{ downloaded: 50, total: 0 }, null],
    [{ downloaded: 50, total: null }, null],
    [{ downloaded: 50 }, null],
  ])('event %j shows %s', (payload, width) => {
    emit(payload);

    if (width === null) {
      expect(screen.queryByTestId('progress-fill')).toBeNull();
      expect(screen.getByTestId('progress-marquee')).toBeTruthy();
    } else {
      expect(screen.getByTestId('progress-fill').style.width).toBe(width);
    }
  });

  it('switches to the sliding track for the installation and ignores late events', async () => {
    const install = deferred<number>();
    vi.mocked(shell.invoke).mockImplementation(async (cmd) =>
      cmd === 'install_agent' ? install.promise : undefined,
    );

    emit({ downloaded: 10, total: 20 });
    await act(async () => download.resolve('/tmp/kaldo-1/agent.deb'));
    await vi.waitFor(() =>
      expect(screen.getByTestId('overlay-status').textContent).toBe('Software wird installiert…'),
    );
    emit({ downloaded: 20, total: 20 });

    expect(screen.queryByTestId('progress-fill')).toBeNull();
    expect(screen.getByTestId('progress-marquee')).toBeTruthy();
    await act(async () => install.resolve(0));
  });
});
