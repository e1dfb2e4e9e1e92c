// Calls to the device service (through the shell's HTTP bridge) and to the
// installer's native commands.
import { httpFetch, invoke, listen, type HttpResponse, type Unlisten } from './shell';

export type Env = 'prod' | 'test' | 'dev';

export const DEFAULT_ENV: Env = 'prod';

// Base path, actions, exit codes and hardware key order come from the build (vite.config.ts), the
// same ones the binary uses.
const protocol = __KALDO_PROTOCOL__;

const baseUrl = (authority: string) => `https://${authority}${protocol.serviceBasePath}`;

// Where every request after the lookup goes.
function actionUrl(
  base: string,
  installerId: string,
  action: keyof typeof protocol.serviceActions,
): string {
  return `${base}${installerId}${protocol.serviceActions[action]}`;
}

// The hosts come from the build (vite.config.ts), the same ones the shell allows.
const hosts = __KALDO_SERVICE_HOSTS__;

export const SERVICE_BASE_URLS: Readonly<Record<Env, string>> = Object.freeze({
  prod: baseUrl(hosts.prod),
  test: baseUrl(hosts.test),
  dev: baseUrl(hosts.dev),
});

/** The installer's exit code for a success that waits for a restart. */
const EXIT_CODE_REBOOT_PENDING = protocol.exitCodeRebootPending;

/** Installer exit codes that count as a successful installation. */
export const SUCCESS_EXIT_CODES: ReadonlySet<number> = new Set([0, EXIT_CODE_REBOOT_PENDING]);

export interface InstallerInfo {
  id: string;
  deviceType?: string;
  deviceName?: string | null;
}

export interface Activated {
  deviceId?: string;
  installToken?: string;
}

export interface HardwareIds {
  serialNumber: string | null;
  biosSerialNumber: string | null;
  systemName: string | null;
  autopilotHardwareHash: string | null;
  platform: string | null;
}

export interface DownloadProgress {
  downloaded: number;
  total: number | null;
}

/** The service answered with a status outside 200 to 299. */
export class ApiError extends Error {
  override name = 'ApiError';

  constructor(
    message: string,
    readonly status: number,
    readonly body: string,
  ) {
    super(message);
  }
}

/** The service's `error` text when the body carries one, else the whole body. */
export async function readErrorBody(response: Pick<HttpResponse, 'text'>): Promise<string> {
  let text: string;
  try {
    text = await response.text();
  } catch {
    return '';
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return text;
  }
  if (typeof parsed === 'object' && parsed !== null && Object.hasOwn(parsed, 'error')) {
    const error: unknown = (parsed as { error: unknown }).error;
    if (error !== null) return typeof error === 'string' ? error : JSON.stringify(error);
  }
  return text;
}

async function jsonOrApiError(response: HttpResponse, failure: string): Promise<unknown> {
  if (!response.ok) throw new ApiError(failure, response.status, await readErrorBody(response));
  return response.json();
}

/**
 * The code as one path segment. encodeURIComponent leaves dots alone, and a URL parser would
 * resolve a segment "." or ".." and leave the base path, so those dots are encoded too.
 */
export function pathSegment(code: string): string {
  if (code === '.' || code === '..') return code.replaceAll('.', '%2E');
  return encodeURIComponent(code);
}

/** The answer is passed on unchecked; a JSON null comes back as null. */
export async function lookupInstaller(base: string, code: string): Promise<InstallerInfo | null> {
  const response = await httpFetch(base + pathSegment(code), {
    method: 'GET',
    headers: { Accept: 'application/json' },
  });
  return (await jsonOrApiError(response, 'installer lookup failed')) as InstallerInfo | null;
}

export async function activateDevice(
  base: string,
  installerId: string,
  hardware: HardwareIds,
): Promise<Activated | null> {
  // The binary's key order, and null rather than a missing key for unknown values.
  const body = Object.fromEntries(protocol.hardwareKeys.map((key) => [key, hardware[key] ?? null]));
  const response = await httpFetch(actionUrl(base, installerId, 'activate'), {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Accept: 'application/json' },
    body: JSON.stringify(body),
  });
  return (await jsonOrApiError(response, 'activation failed')) as Activated | null;
}

export function agentDownloadUrl(base: string, installerId: string): string {
  return actionUrl(base, installerId, 'download');
}

/** Best effort: the installation is done whatever the service says to this. */
export async function reportInstalled(
  base: string,
  installerId: string,
  token: string | undefined,
): Promise<void> {
  try {
    const response = await httpFetch(actionUrl(base, installerId, 'installed'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token }),
    });
    // Not awaited: the answer is in, and its body is of no interest.
    void response.discard();
  } catch {
    // ignored on purpose
  }
}

export function collectHardware(): Promise<HardwareIds> {
  return invoke<HardwareIds>('collect_hardware');
}

/** Resolves with the path of the downloaded package. */
export function downloadAgent(url: string): Promise<string> {
  return invoke<string>('download_agent', { url });
}

/** Resolves with the installer's exit code; judging it is the caller's job. */
export function installAgent(deviceId: string | undefined, agentPath: string): Promise<number> {
  return invoke<number>('install_agent', { deviceId, agentPath });
}

export function onDownloadProgress(handler: (progress: DownloadProgress) => void): Promise<Unlisten> {
  return listen('download-progress', (e) => handler(e.payload as DownloadProgress));
}
