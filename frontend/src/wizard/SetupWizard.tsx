import { useState } from 'preact/hooks';
import { DEFAULT_ENV, type Env, type InstallerInfo } from '../api';
import { closeWindow } from '../shell';
import { ActivationStep } from './ActivationStep';
import { ConfirmStep } from './ConfirmStep';
import { SuccessStep } from './SuccessStep';
import { WizardFrame } from './WizardFrame';

export type Step = 'activation' | 'confirm' | 'success';

export const STEP_NUMBERS: Readonly<Record<Step, number>> = { activation: 1, confirm: 2, success: 3 };

export function SetupWizard() {
  const [step, setStep] = useState<Step>('activation');
  const [env, setEnv] = useState<Env>(DEFAULT_ENV);
  const [installer, setInstaller] = useState<InstallerInfo | null>(null);

  const close = () => void closeWindow();

  return (
    <WizardFrame step={STEP_NUMBERS[step]}>
      {step === 'activation' && (
        <ActivationStep
          env={env}
          onEnvChange={setEnv}
          onActivated={(result) => {
            // null, false, 0 or "" lead to the invalid-installer screen
            setInstaller(result || null);
            setStep('confirm');
          }}
          onCancel={close}
        />
      )}
      {step === 'confirm' && (
        <ConfirmStep
          env={env}
          installer={installer}
          onDone={() => setStep('success')}
          onBack={() => setStep('activation')}
        />
      )}
      {step === 'success' && <SuccessStep onClose={close} />}
    </WizardFrame>
  );
}
