// Nakama keeps a match's state as Go values between handler calls: what a handler returns is
// exported (plain data; functions and undefined dropped) and the next call gets Go-backed
// wrappers, a new one at every read of a nested object or array. The module therefore cannot
// rely on object identity across reads (`indexOf(obj)`, `a === b`); this host does the same so
// that such code fails here too.

export function exported(value: unknown): unknown {
  if (value === null || typeof value !== "object") return typeof value === "function" ? undefined : value;
  if (Array.isArray(value)) return value.map((v) => (v === undefined || typeof v === "function" ? null : exported(v)));
  if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) return value;
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(value)) {
    const v = (value as Record<string, unknown>)[key];
    if (v !== undefined && typeof v !== "function") out[key] = exported(v);
  }
  return out;
}

const handler: ProxyHandler<object> = {
  get(target, key) {
    return wrapped(Reflect.get(target, key));
  },
};

export function wrapped(value: unknown): unknown {
  if (value === null || typeof value !== "object") return value;
  if (ArrayBuffer.isView(value) || value instanceof ArrayBuffer) return value;
  return new Proxy(value, handler);
}
