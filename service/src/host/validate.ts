import { ApiError } from "./errors.js";

// The same account rules the page checks before sending; checked again here because the
// page is not the only possible client.
const emailForm = /^[^@\s]{1,64}@[^@\s]{1,255}\.[^@\s]{1,63}$/;
const usernameForm = /^[A-Za-z0-9_-]{1,24}$/;

// Lone surrogates (text that is not valid UTF-16) and control characters.
const loneSurrogate = /[\uD800-\uDFFF]/u;
const controls = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/u;

export const isWellFormed = (text: string): boolean => !loneSurrogate.test(text);

// One address has one form: composed (NFC), lower-case, without the spaces around it.
export const normalEmail = (text: string): string => text.trim().normalize("NFC").toLowerCase();

export const isEmail = (text: string): boolean =>
  text.length <= 400 && emailForm.test(text) && isWellFormed(text) && !controls.test(text);
export const isUsername = (text: string): boolean => usernameForm.test(text);
// Characters, not UTF-16 units: "🎮🔥玩家😀" is five.
export const isPassword = (text: string): boolean => [...text].length >= 8 && text.length <= 128;
export const isDisplayName = (text: string): boolean =>
  text.length <= 64 && isWellFormed(text) && !/\p{Cc}/u.test(text);

export const uuidForm = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
export const isUserId = (text: string): boolean => uuidForm.test(text);

type Kind = "string" | "number" | "integer" | "boolean" | "object" | "strings";
type Fields = Record<string, Kind | `${Kind}?`>;
type KindType<K> = K extends "string" | "string?"
  ? string
  : K extends "number" | "number?" | "integer" | "integer?"
    ? number
    : K extends "boolean" | "boolean?"
      ? boolean
      : K extends "strings" | "strings?"
        ? string[]
        : Record<string, unknown>;
type RequiredOf<S extends Fields> = { [K in keyof S as S[K] extends `${string}?` ? never : K]: KindType<S[K]> };
type OptionalOf<S extends Fields> = { [K in keyof S as S[K] extends `${string}?` ? K : never]?: KindType<S[K]> };
export type Shape<S extends Fields> = RequiredOf<S> & OptionalOf<S>;

export const isPlainObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const matches = (kind: Kind, value: unknown): boolean => {
  switch (kind) {
    case "string":
      return typeof value === "string";
    case "number":
      return typeof value === "number" && Number.isFinite(value);
    case "integer":
      return Number.isSafeInteger(value);
    case "boolean":
      return typeof value === "boolean";
    case "object":
      return isPlainObject(value);
    case "strings":
      return Array.isArray(value) && value.every((v) => typeof v === "string");
  }
};

// Reads a request object: unknown fields, missing required fields and wrong types are refused
// with one key, so a malformed request never reaches the handlers.
export function shape<S extends Fields>(value: unknown, fields: S, key = "invalid_request"): Shape<S> {
  if (!isPlainObject(value)) throw new ApiError(key);
  for (const name of Object.keys(value)) {
    if (!(name in fields)) throw new ApiError(key);
  }
  for (const [name, declared] of Object.entries(fields)) {
    const optional = declared.endsWith("?");
    const kind = (optional ? declared.slice(0, -1) : declared) as Kind;
    const present = value[name] !== undefined && value[name] !== null;
    if (!present) {
      if (!optional) throw new ApiError(key);
      continue;
    }
    if (!matches(kind, value[name])) throw new ApiError(key);
  }
  return value as Shape<S>;
}

export function parseJson(text: string, key = "invalid_request"): unknown {
  try {
    return JSON.parse(text);
  } catch {
    throw new ApiError(key);
  }
}
