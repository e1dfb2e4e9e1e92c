import type { HttpResponse } from '../shell';

/** A bridge answer as httpFetch hands it on. */
export function response(status: number, body = ''): HttpResponse {
  return {
    status,
    ok: status >= 200 && status <= 299,
    headers: [],
    text: async () => body,
    json: async () => JSON.parse(body) as unknown,
    discard: async () => {},
  };
}

export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
