// Turns any failure (a service answer, a client error, a network failure) into an error key.

const KEY_FORM = /^[a-z][a-z0-9_]{2,40}$/;

export function isErrorKey(text: unknown): text is string {
  return typeof text === 'string' && KEY_FORM.test(text);
}

/** A raised error whose message is an error key. */
export function keyError(key: string): Error {
  return new Error(key);
}

interface HttpAnswer {
  status: number;
  clone(): { json(): Promise<unknown> };
}

export function isHttpAnswer(failure: unknown): failure is HttpAnswer {
  return (
    typeof failure === 'object' &&
    failure !== null &&
    typeof (failure as HttpAnswer).status === 'number' &&
    typeof (failure as HttpAnswer).clone === 'function'
  );
}

function bodyText(body: unknown): unknown {
  if (typeof body !== 'object' || body === null) return undefined;
  const b = body as { message?: unknown; error?: unknown };
  if (b.message !== undefined && b.message !== null) return b.message;
  const inner = b.error;
  if (typeof inner === 'object' && inner !== null) {
    const code = (inner as { code?: unknown }).code;
    if (code !== undefined && code !== null) return code;
  }
  return inner ?? undefined;
}

async function httpKey(answer: HttpAnswer): Promise<string> {
  let readable = false;
  let text: unknown;
  try {
    text = bodyText(await answer.clone().json());
    readable = true;
  } catch {
    // No body, not JSON, or already read: the status decides.
  }
  if (readable) {
    if (isErrorKey(text)) return text;
    const s = typeof text === 'string' ? text : '';
    if (answer.status === 409 && s.includes('exists')) return 'name_unavailable';
    if (answer.status === 401 || /invalid credentials/i.test(s)) return 'invalid_credentials';
  }
  if (answer.status === 401) return 'unauthorized';
  if (answer.status === 429) return 'rate_limited';
  if (answer.status >= 500) return 'service_unavailable';
  return 'request_failed';
}

function messageOf(failure: unknown): string | undefined {
  if (typeof failure === 'string') return failure;
  if (typeof failure === 'object' && failure !== null) {
    const m = (failure as { message?: unknown }).message;
    if (typeof m === 'string') return m;
  }
  return undefined;
}

/** The error key of a failure. */
export async function errorKey(failure: unknown): Promise<string> {
  if (isHttpAnswer(failure)) return httpKey(failure);
  const message = messageOf(failure);
  if (message) {
    if (isErrorKey(message)) return message;
    if (/match/i.test(message) && /not found|invalid/i.test(message)) return 'room_unavailable';
  }
  return failure instanceof TypeError ? 'network_error' : 'request_failed';
}
