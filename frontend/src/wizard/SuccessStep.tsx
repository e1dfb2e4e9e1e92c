import { texts } from '../texts';
import { PrimaryButton, ScreenTop, SuccessIcon } from './ui';

const t = texts.success;

export function SuccessStep({ onClose }: { onClose: () => void }) {
  return (
    <div class="screen">
      <ScreenTop centered>
        <SuccessIcon />
        <h1>{t.title}</h1>
        <p>{t.message}</p>
        <p class="small-note">{t.portalDelay}</p>
      </ScreenTop>
      <div class="screen-buttons">
        <PrimaryButton onClick={onClose} autoFocus data-testid="close">
          {t.close}
        </PrimaryButton>
      </div>
    </div>
  );
}
