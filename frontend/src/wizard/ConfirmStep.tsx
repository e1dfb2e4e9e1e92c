import { useState } from 'preact/hooks';
import { SERVICE_BASE_URLS, type Env, type InstallerInfo } from '../api';
import { runEnrolment, StageError, type Stage } from '../enrolment';
import { texts } from '../texts';
import { ErrorAlert, PrimaryButton, ProgressOverlay, ScreenTop, SecondaryButton } from './ui';

interface Props {
  env: Env;
  installer: InstallerInfo | null;
  onDone: () => void;
  onBack: () => void;
}

const t = texts.confirm;

const STAGE_MESSAGES: Record<Stage, string> = {
  activation: t.activationFailed,
  download: t.downloadFailed,
  install: t.installFailed,
};

/** "Name (Type)", or the type alone when the device has no name. */
export function deviceLabel({ deviceName, deviceType }: InstallerInfo): string {
  const type = deviceType ?? '';
  return deviceName ? `${deviceName} (${type})` : type;
}

export function ConfirmStep({ env, installer, onDone, onBack }: Props) {
  return installer ? (
    <ConfirmRun env={env} installer={installer} onDone={onDone} onBack={onBack} />
  ) : (
    <InvalidInstaller onBack={onBack} />
  );
}

function InvalidInstaller({ onBack }: { onBack: () => void }) {
  return (
    <div class="screen">
      <ScreenTop>
        <ErrorAlert message={t.invalidInstaller} />
      </ScreenTop>
      <div class="screen-buttons">
        <SecondaryButton onClick={onBack} autoFocus data-testid="back">
          {t.back}
        </SecondaryButton>
      </div>
    </div>
  );
}

function ConfirmRun({ env, installer, onDone, onBack }: Props & { installer: InstallerInfo }) {
  const [busy, setBusy] = useState(false);
  const [statusText, setStatusText] = useState('');
  const [progress, setProgress] = useState<number | null>(null);
  const [failedStage, setFailedStage] = useState<Stage | null>(null);

  const start = async () => {
    if (busy) return;
    setBusy(true);
    setFailedStage(null);
    try {
      await runEnrolment(SERVICE_BASE_URLS[env], installer.id, {
        status: setStatusText,
        progress: setProgress,
      });
    } catch (err) {
      // Failures outside the three stages (hardware, subscription) end the
      // run without a message.
      setFailedStage(err instanceof StageError ? err.stage : null);
      setBusy(false);
      return;
    }
    setBusy(false);
    onDone();
  };

  return (
    <div class="screen">
      <ScreenTop>
        <h1>{t.title}</h1>
        <div class="box box-device">
          <p class="device-line" data-testid="device-label">
            {deviceLabel(installer)}
          </p>
        </div>
        <p>{t.description}</p>
        <p>{t.hint}</p>
        {failedStage !== null && (
          <div class="stage-error">
            <ErrorAlert message={STAGE_MESSAGES[failedStage]} />
            <p class="small-note">{t.installRetryPrompt}</p>
          </div>
        )}
      </ScreenTop>
      <div class="screen-buttons">
        <PrimaryButton onClick={() => void start()} disabled={busy} autoFocus data-testid="confirm">
          {t.confirm}
        </PrimaryButton>
        <SecondaryButton onClick={onBack} disabled={busy} data-testid="back">
          {t.back}
        </SecondaryButton>
      </div>
      {busy && <ProgressOverlay status={statusText} progress={progress} />}
    </div>
  );
}
