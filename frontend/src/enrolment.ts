// The enrolment run behind step 2, kept apart from the view so each stage
// can fail in exactly one place.
import {
  activateDevice,
  agentDownloadUrl,
  collectHardware,
  downloadAgent,
  installAgent,
  onDownloadProgress,
  reportInstalled,
  SUCCESS_EXIT_CODES,
  type DownloadProgress,
} from './api';
import { texts } from './texts';

export type Stage = 'activation' | 'download' | 'install';

/** A failure the user is told about; anything else ends the run silently. */
export class StageError extends Error {
  override name = 'StageError';

  constructor(
    readonly stage: Stage,
    readonly reason: unknown,
  ) {
    super(`${stage} failed`);
  }
}

export interface RunView {
  status(text: string): void;
  /** Percentage, or null for the indeterminate track. */
  progress(value: number | null): void;
}

async function stage<T>(name: Stage, work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (reason) {
    throw new StageError(name, reason);
  }
}

/** Null when the event carries no usable total. */
export function progressPercent({ downloaded, total }: DownloadProgress): number | null {
  if (!total) return null;
  const percent = (downloaded / total) * 100;
  return Number.isFinite(percent) ? percent : null;
}

export async function runEnrolment(base: string, installerId: string, view: RunView): Promise<void> {
  view.status(texts.confirm.statusActivating);
  view.progress(null);
  const hardware = await collectHardware();
  const activated = await stage('activation', () => activateDevice(base, installerId, hardware));

  view.status(texts.confirm.statusDownloading);
  view.progress(0);
  // Events may still be delivered while the unsubscribe is under way.
  let listening = true;
  const unlisten = await onDownloadProgress((event) => {
    if (listening) view.progress(progressPercent(event));
  });
  let agentPath: string;
  try {
    agentPath = await stage('download', () => downloadAgent(agentDownloadUrl(base, installerId)));
  } finally {
    listening = false;
    try {
      await unlisten();
    } catch {
      // a dangling subscription only costs an ignored event
    }
  }

  view.status(texts.confirm.statusInstalling);
  view.progress(null);
  await stage('install', async () => {
    const code = await installAgent(activated?.deviceId, agentPath);
    if (!SUCCESS_EXIT_CODES.has(code)) throw new Error(`installer exit code ${code}`);
  });
  await reportInstalled(base, installerId, activated?.installToken);
}
