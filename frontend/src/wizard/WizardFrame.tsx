import type { ComponentChildren } from 'preact';
import { fill, texts } from '../texts';

function WordMark() {
  return (
    <svg class="wordmark" viewBox="0 0 880 280" fill="#fff" role="img" aria-label={texts.frame.brand}>
      <path d="M0 40h40v200H0z" />
      <path d="M40 150 112 40h44L40 210z" />
      <path d="M66 128 150 240h-48L42 160z" />
      <path fill-rule="evenodd" d="M178 240 244 40h50l66 200h-42l-15-44h-68l-15 44zm69-80h44l-22-68z" />
      <path d="M388 40h40v160h82v40H388z" />
      <path fill-rule="evenodd" d="M538 40h72a80 100 0 0 1 0 200h-72zm40 40v120h30a42 60 0 0 0 0-120z" />
      <path
        fill-rule="evenodd"
        d="M718 140a81 100 0 1 0 162 0a81 100 0 1 0-162 0zm40 0a41 60 0 1 0 82 0a41 60 0 1 0-82 0z"
      />
    </svg>
  );
}

export function WizardFrame({ step, children }: { step: number; children: ComponentChildren }) {
  return (
    <div class="frame">
      <header class="header">
        <WordMark />
        <span class="step-indicator" data-testid="step-indicator">
          {fill(texts.frame.stepIndicator, { n: step })}
        </span>
      </header>
      <main class="content">{children}</main>
    </div>
  );
}
