import type { TargetedClipboardEvent, TargetedInputEvent, TargetedKeyboardEvent } from 'preact';
import { useEffect, useReducer, useRef } from 'preact/hooks';
import { formatCode, formattedOffset, normalizeCode } from '../activationCode';

interface Props {
  id: string;
  value: string;
  onValueChange: (formatted: string) => void;
  onKeyDown?: (e: TargetedKeyboardEvent<HTMLInputElement>) => void;
  disabled?: boolean;
  autoFocus?: boolean;
}

export function ActivationCodeInput({
  id,
  value,
  onValueChange,
  onKeyDown,
  disabled = false,
  autoFocus = false,
}: Props) {
  const ref = useRef<HTMLInputElement>(null);
  // Re-rendering re-applies `value`, even when the owner's state did not
  // change (a rejected character, or a switch word the owner swallowed).
  const [, rerender] = useReducer((n: number) => n + 1, 0);

  // Also after a failed lookup, when the field is enabled again.
  // Where enlarged text makes the step scroll, the field is brought into view with it: it is what
  // the step is for.
  useEffect(() => {
    if (!autoFocus || disabled) return;
    ref.current?.focus();
    ref.current?.scrollIntoView?.({ block: 'nearest' });
  }, [autoFocus, disabled]);

  const show = (input: HTMLInputElement, formatted: string, caret: number) => {
    input.value = formatted;
    if (document.activeElement === input) input.setSelectionRange(caret, caret);
    onValueChange(formatted);
    rerender(0);
  };

  const handleInput = (e: TargetedInputEvent<HTMLInputElement>) => {
    const input = e.currentTarget;
    const formatted = formatCode(input.value);
    // Keep the caret behind the same code character it followed before.
    const before = normalizeCode(input.value.slice(0, input.selectionStart ?? input.value.length));
    show(input, formatted, Math.min(formattedOffset(before.length), formatted.length));
  };

  // A paste replaces the whole field, whatever was selected.
  const handlePaste = (e: TargetedClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const formatted = formatCode(e.clipboardData?.getData('text/plain') ?? '');
    show(e.currentTarget, formatted, formatted.length);
  };

  return (
    <input
      ref={ref}
      id={id}
      class="code-input"
      type="text"
      inputMode="text"
      autoComplete="off"
      spellcheck={false}
      placeholder="XXXX-XXXX-XXXX-XXXX"
      value={value}
      disabled={disabled}
      onInput={handleInput}
      onPaste={handlePaste}
      onKeyDown={onKeyDown}
    />
  );
}
