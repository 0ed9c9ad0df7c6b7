// Product failures carry an error key; the page reads `message` first, so key, message and
// `error` are the same text. `code` is the gRPC code Nakama would use for the same status.

const grpcByStatus: Record<number, number> = {
  400: 3,
  401: 16,
  403: 7,
  404: 5,
  409: 6,
  413: 3,
  429: 8,
  500: 13,
  503: 14,
};

export class ApiError extends Error {
  readonly key: string;
  readonly status: number;
  readonly code: number;

  constructor(key: string, status = 400, code?: number) {
    super(key);
    this.key = key;
    this.status = status;
    this.code = code ?? grpcByStatus[status] ?? 2;
  }

  body(): { error: string; message: string; code: number } {
    return { error: this.key, message: this.key, code: this.code };
  }
}

export const fail = (key: string, status = 400): never => {
  throw new ApiError(key, status);
};

export const unauthorized = (): never => fail("unauthorized", 401);

// The text of an unexpected failure for the log.
export const describe = (err: unknown): string => (err instanceof Error ? (err.stack ?? err.message) : String(err));
