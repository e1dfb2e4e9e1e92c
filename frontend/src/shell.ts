// The only module that talks to the native shell. Everything else goes
// through these functions so tests can replace them with one vi.mock.

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export type Unlisten = () => Promise<void>;

interface KaldoBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    readonly __KALDO__?: KaldoBridge;
  }
}

function bridge(): KaldoBridge {
  const kaldo = window.__KALDO__;
  // Only happens when the page is opened outside the installer window.
  if (!kaldo) throw new Error('Keine Verbindung zur Anwendung.');
  return kaldo;
}

/** Calls a shell or app command; the result is whatever JSON the command answers. */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

/** Resolves with the unsubscribe operation once the subscription is in place. */
export async function listen(event: string, handler: (e: ShellEvent) => void): Promise<Unlisten> {
  return bridge().listen(event, handler);
}

export interface HttpRequest {
  method: string;
  headers: Record<string, string>;
  body?: string;
}

export interface HttpResponse {
  status: number;
  ok: boolean;
  text(): Promise<string>;
  json(): Promise<unknown>;
}

interface BridgeResponse {
  status: number;
  headers: [string, string][];
  body: string;
}

/** Fetch-like request through the shell, which enforces the URL allow-list. */
export async function httpFetch(url: string, request: HttpRequest): Promise<HttpResponse> {
  const args: Record<string, unknown> = {
    url,
    method: request.method,
    headers: Object.entries(request.headers),
  };
  if (request.body !== undefined) args.body = request.body;
  const { status, body } = await invoke<BridgeResponse>('http.fetch', args);
  const text = async () => body;
  return {
    status,
    ok: status >= 200 && status <= 299,
    text,
    json: async () => JSON.parse(await text()) as unknown,
  };
}

/** Closing ends the process; if the shell refuses there is nothing useful to show. */
export async function closeWindow(): Promise<void> {
  try {
    await invoke('window.close');
  } catch {
    // ignored on purpose
  }
}
