// Failures the page carries on without, logged so that a bug report still shows them. Where a failure
// is expected and says nothing (a leave on a socket already gone), the call site ignores it and says why.

/** A `.catch` handler: one line in the log, then on without the result. */
export function logFailure(what: string): (failure: unknown) => undefined {
  return (failure: unknown) => {
    console.warn(`${what} failed:`, failure instanceof Error ? failure.message : failure);
    return undefined;
  };
}
