import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';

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
  // Takes the keyboard focus when shown and again when enabled after a run.
  autoFocus?: boolean;
  'data-testid'?: string;
}

function useAutoFocus(autoFocus: boolean, disabled: boolean) {
  const ref = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (autoFocus && !disabled) ref.current?.focus();
  }, [autoFocus, disabled]);
  return ref;
}

export function PrimaryButton({
  children,
  onClick,
  disabled = false,
  type = 'button',
  autoFocus = false,
  'data-testid': testId,
}: ButtonProps & { type?: 'button' | 'submit' | 'reset' }) {
  const ref = useAutoFocus(autoFocus, disabled);
  return (
    <button
      ref={ref}
      type={type}
      class="btn btn-primary"
      onClick={onClick}
      disabled={disabled}
      data-testid={testId}
    >
      {children}
    </button>
  );
}

export function SecondaryButton({
  children,
  onClick,
  disabled = false,
  autoFocus = false,
  'data-testid': testId,
}: ButtonProps) {
  const ref = useAutoFocus(autoFocus, disabled);
  return (
    <button
      ref={ref}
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

/**
 * The upper part of a screen. Enlarged text can make it scroll; it then takes the keyboard focus
 * too, so that what it hides can be reached with the arrow keys, not only with a mouse wheel.
 */
export function ScreenTop({ centered = false, children }: { centered?: boolean; children: ComponentChildren }) {
  const ref = useRef<HTMLDivElement>(null);
  const [overflows, setOverflows] = useState(false);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const check = () => setOverflows(element.scrollHeight > element.clientHeight + 1);
    check();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(check);
    observer.observe(element);
    for (const child of Array.from(element.children)) observer.observe(child);
    return () => observer.disconnect();
  });
  return (
    <div
      ref={ref}
      class={centered ? 'screen-top screen-top-centered' : 'screen-top'}
      tabIndex={overflows ? 0 : undefined}
      data-testid="screen-top"
    >
      {children}
    </div>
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
