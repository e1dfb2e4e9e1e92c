import { texts } from '../texts';
import { PrimaryButton, SuccessIcon } from './ui';

const t = texts.success;

export function SuccessStep({ onClose }: { onClose: () => void }) {
  return (
    <div class="screen">
      <div class="screen-top screen-top-centered">
        <SuccessIcon />
        <h1>{t.title}</h1>
        <p>{t.message}</p>
        <p class="small-note">{t.portalDelay}</p>
      </div>
      <div class="screen-buttons">
        <PrimaryButton onClick={onClose} data-testid="close">
          {t.close}
        </PrimaryButton>
      </div>
    </div>
  );
}
