import type { ComponentChildren } from 'preact';

export function ErrorAlert({ message }: { message: string }) {
  return (
    <div class="box box-error" role="alert">
      {message}
    </div>
  );
}

export function StatusNote({ message }: { message: string }) {
  return (
    <div class="box box-status" role="status">
      {message}
    </div>
  );
}

interface ButtonProps {
  children: ComponentChildren;
  onClick?: () => void;
  disabled?: boolean;
  'data-testid'?: string;
}

export function PrimaryButton({
  children,
  onClick,
  disabled = false,
  type = 'button',
  'data-testid': testId,
}: ButtonProps & { type?: 'button' | 'submit' | 'reset' }) {
  return (
    <button type={type} class="btn btn-primary" onClick={onClick} disabled={disabled} data-testid={testId}>
      {children}
    </button>
  );
}

export function SecondaryButton({ children, onClick, disabled = false, 'data-testid': testId }: ButtonProps) {
  return (
    <button
      type="button"
      class="btn btn-secondary"
      onClick={onClick}
      disabled={disabled}
      data-testid={testId}
    >
      {children}
    </button>
  );
}

const clampPercent = (value: number) => Math.min(100, Math.max(0, value));

/** Covers the content area while a step is busy; null progress slides. */
export function ProgressOverlay({ status, progress }: { status: string; progress: number | null }) {
  const determinate = progress !== null;
  return (
    <div class="overlay" data-testid="progress-overlay">
      <div
        class="track"
        role="progressbar"
        aria-label={status}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={determinate ? Math.round(clampPercent(progress)) : undefined}
      >
        {determinate ? (
          <div
            class="track-fill"
            data-testid="progress-fill"
            style={{ width: `${clampPercent(progress)}%` }}
          />
        ) : (
          <div class="track-marquee" data-testid="progress-marquee" />
        )}
      </div>
      <p class="overlay-status" data-testid="overlay-status" aria-live="polite">
        {status}
      </p>
    </div>
  );
}

export function SuccessIcon() {
  return (
    <div class="success-icon" aria-hidden="true">
      <svg
        viewBox="0 0 24 24"
        fill="none"
        stroke="currentColor"
        stroke-width="2.5"
        stroke-linecap="round"
        stroke-linejoin="round"
      >
        <path d="M5 13l4 4L19 7" />
      </svg>
    </div>
  );
}
