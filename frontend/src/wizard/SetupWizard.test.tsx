import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SERVICE_BASE_URLS } from '../api';
import * as shell from '../shell';
import { response } from '../testing/fakes';
import { SetupWizard } from './SetupWizard';

vi.mock('../shell');

const httpFetch = vi.mocked(shell.httpFetch);
const field = () => screen.getByLabelText<HTMLInputElement>('Aktivierungscode');
const stepIndicator = () => screen.getByTestId('step-indicator').textContent;

function submitCode(code: string) {
  fireEvent.input(field(), { target: { value: code } });
  fireEvent.click(screen.getByTestId('proceed'));
}

beforeEach(() => {
  vi.mocked(shell.invoke).mockImplementation(async (cmd) =>
    cmd === 'collect_hardware' ? {} : cmd === 'download_agent' ? '/tmp/k/agent.deb' : 0,
  );
  vi.mocked(shell.listen).mockResolvedValue(async () => {});
});

afterEach(cleanup);

describe('SetupWizard', () => {
  it('walks from the code to the success screen and closes the window', async () => {
    httpFetch.mockImplementation(async (url) =>
      url.endsWith('/activate')
        ? response(200, '{"deviceId":"d","installToken":"t"}')
        : response(200, '{"id":"inst-1","deviceType":"Notebook"}'),
    );
    render(<SetupWizard />);
    expect(stepIndicator()).toBe('Schritt 1 von 3');
    expect(screen.getByRole('img', { name: 'KALDO' })).toBeTruthy();

    expect(document.activeElement).toBe(field());
    submitCode('abcd-efgh');
    await screen.findByTestId('device-label');
    expect(stepIndicator()).toBe('Schritt 2 von 3');
    // The keyboard carries on where the new screen's first button is.
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('confirm')));

    fireEvent.click(screen.getByTestId('confirm'));
    await screen.findByText('Gerät erfolgreich hinzugefügt');
    expect(stepIndicator()).toBe('Schritt 3 von 3');
    await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('close')));

    fireEvent.click(screen.getByTestId('close'));
    expect(shell.closeWindow).toHaveBeenCalled();
  });

  it.each(['null', 'false', '0', '""'])(
    'shows the invalid-installer screen for the answer %s',
    async (body) => {
      httpFetch.mockResolvedValue(response(200, body));
      render(<SetupWizard />);

      submitCode('abcd');

      expect((await screen.findByRole('alert')).textContent).toBe('Ungültige Installer-Information.');
      expect(stepIndicator()).toBe('Schritt 2 von 3');
      await vi.waitFor(() => expect(document.activeElement).toBe(screen.getByTestId('back')));
    },
  );

  it('keeps a switched environment across going back, with a fresh step 1', async () => {
    httpFetch.mockResolvedValue(response(200, '{"id":"inst-1","deviceType":"Notebook"}'));
    render(<SetupWizard />);
    fireEvent.paste(field(), { clipboardData: { getData: () => 'MODEBUILD' } });

    submitCode('abcd');
    fireEvent.click(await screen.findByTestId('back'));

    expect(field().value).toBe('');
    expect(document.activeElement).toBe(field());
    expect(screen.queryByRole('status')).toBeNull();
    submitCode('efgh');
    await screen.findByTestId('device-label');
    expect(httpFetch.mock.calls.map(([url]) => url)).toEqual([
      `${SERVICE_BASE_URLS.dev}ABCD`,
      `${SERVICE_BASE_URLS.dev}EFGH`,
    ]);
  });

  it('cancel on step 1 closes the window', () => {
    render(<SetupWizard />);
    fireEvent.click(screen.getByTestId('cancel'));
    expect(shell.closeWindow).toHaveBeenCalled();
  });
});
