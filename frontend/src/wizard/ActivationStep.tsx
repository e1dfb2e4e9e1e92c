import type { TargetedKeyboardEvent } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { parseSwitchCode, SWITCH_NOTICE_MS } from '../activationCode';
import { ApiError, lookupInstaller, SERVICE_BASE_URLS, type Env, type InstallerInfo } from '../api';
import { maskCode } from '../codeMask';
import { fill, texts } from '../texts';
import { ActivationCodeInput } from './ActivationCodeInput';
import { ErrorAlert, PrimaryButton, ProgressOverlay, ScreenTop, SecondaryButton, StatusNote } from './ui';

interface Props {
  env: Env;
  onEnvChange: (env: Env) => void;
  onActivated: (installer: InstallerInfo | null) => void;
  onCancel: () => void;
}

const t = texts.activation;

function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export function ActivationStep({ env, onEnvChange, onActivated, onCancel }: Props) {
  const [code, setCode] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const noticeTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  useEffect(() => () => clearTimeout(noticeTimer.current), []);

  const handleChange = (value: string) => {
    const target = parseSwitchCode(value);
    if (target) {
      onEnvChange(target);
      setCode('');
      setError(null);
      setNotice(fill(t.switchedTo, { env: target }));
      // A second switch restarts the countdown for its own notice.
      clearTimeout(noticeTimer.current);
      noticeTimer.current = setTimeout(() => setNotice(null), SWITCH_NOTICE_MS);
      return;
    }
    setCode(value);
    setError(null);
  };

  const submit = async () => {
    if (busy) return;
    if (code.trim() === '') {
      setError(t.codeRequired);
      return;
    }
    setError(null);
    setBusy(true);
    let installer: InstallerInfo | null;
    try {
      installer = await lookupInstaller(SERVICE_BASE_URLS[env], code);
    } catch (err) {
      // Transport errors name the URL, and with it the code.
      setError(err instanceof ApiError ? t.failed : t.generalError + maskCode(errorText(err), code));
      setBusy(false);
      return;
    }
    // The wizard moves on and drops this step, so busy stays set.
    onActivated(installer);
  };

  const handleKeyDown = (e: TargetedKeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    void submit();
  };

  return (
    <div class="screen">
      <ScreenTop>
        <h1>{t.title}</h1>
        <p>{t.instruction}</p>
        <div class="field">
          <label for="activation-code">{t.codeLabel}</label>
          <ActivationCodeInput
            id="activation-code"
            value={code}
            onValueChange={handleChange}
            onKeyDown={handleKeyDown}
            disabled={busy}
            autoFocus
          />
        </div>
        {notice !== null && <StatusNote message={notice} />}
        {error !== null && <ErrorAlert message={error} />}
      </ScreenTop>
      <div class="screen-buttons">
        <PrimaryButton onClick={() => void submit()} disabled={busy} data-testid="proceed">
          {t.proceed}
        </PrimaryButton>
        <SecondaryButton onClick={onCancel} disabled={busy} data-testid="cancel">
          {t.cancel}
        </SecondaryButton>
      </div>
      {busy && <ProgressOverlay status={t.statusChecking} progress={null} />}
    </div>
  );
}
