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
  headers: [string, string][];
  /** Reads the body; it can be read once, and later calls give the same promise. */
  text(): Promise<string>;
  json(): Promise<unknown>;
  /** Drops the body unread (a read under way fails), so the shell lets the connection go. */
  discard(): Promise<void>;
}

interface BridgeHead {
  status: number;
  headers: [string, string][];
}

/**
 * Fetch-like request through the shell, which enforces the URL allow-list. Resolves as soon as
 * the response head is in; the body comes from the shell only when it is asked for.
 */
export async function httpFetch(url: string, request: HttpRequest): Promise<HttpResponse> {
  const args: Record<string, unknown> = {
    url,
    method: request.method,
    headers: Object.entries(request.headers),
  };
  if (request.body !== undefined) args.body = request.body;
  const rid = await invoke<number>('http.fetch', args);
  const { status, headers } = await invoke<BridgeHead>('http.fetch_send', { rid });
  let body: Promise<string> | undefined;
  const text = () => (body ??= invoke<string>('http.fetch_read_body', { rid }));
  return {
    status,
    ok: status >= 200 && status <= 299,
    headers,
    text,
    json: async () => JSON.parse(await text()) as unknown,
    discard: async () => {
      try {
        await invoke('http.fetch_cancel_body', { rid });
      } catch {
        // read or dropped already
      }
    },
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
