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

/**
 * The text of an error body. Our service sends the key as both "message" and "error"; Nakama
 * sends an RPC's thrown key as "message" beside its Go error marshalled as an object under
 * "error", and its own refusals as sentences under "message". A key wins over a sentence.
 */
function bodyText(body: unknown): string | undefined {
  if (typeof body !== 'object' || body === null) return undefined;
  const b = body as { message?: unknown; error?: unknown };
  const inner = typeof b.error === 'object' && b.error !== null ? (b.error as { code?: unknown }) : null;
  const texts = [b.message, b.error, inner?.code].filter((x): x is string => typeof x === 'string');
  return texts.find(isErrorKey) ?? texts[0];
}

// Nakama's own refusals are sentences (server/api.go, core_authenticate.go, core_link.go).
const SENTENCES: [RegExp, string][] = [
  [/^(auth token (invalid|required)|auth token or http key required|refresh token invalid)/i, 'unauthorized'],
  [/invalid credentials|^user account not found/i, 'invalid_credentials'],
  [/^username is already in use/i, 'name_unavailable'],
  [/^email is already in use/i, 'email_taken'],
];

async function httpKey(answer: HttpAnswer): Promise<string> {
  let readable = false;
  let text: string | undefined;
  try {
    text = bodyText(await answer.clone().json());
    readable = true;
  } catch {
    // No body, not JSON, or already read: the status decides.
  }
  if (readable) {
    if (isErrorKey(text)) return text;
    const s = text ?? '';
    const known = SENTENCES.find(([form]) => form.test(s));
    if (known) return known[1];
    if (answer.status === 409 && s.includes('exists')) return 'name_unavailable';
    if (answer.status === 401) return 'invalid_credentials';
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
