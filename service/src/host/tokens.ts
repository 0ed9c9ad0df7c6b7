import { createHmac, timingSafeEqual } from "node:crypto";

export interface Claims {
  tid: string; // sign-in session id; revoking it ends both tokens
  uid: string;
  usn: string;
  vrs?: Record<string, string>;
  exp: number;
  iat: number;
}

export const ACCESS_SECONDS = 2 * 60 * 60;
export const REFRESH_SECONDS = 30 * 24 * 60 * 60;

const header = Buffer.from(JSON.stringify({ alg: "HS256", typ: "JWT" })).toString("base64url");

// nakama-js decodes the payload with an atob that drops "-" and "_"; those only appear in
// base64url when the JSON holds bytes >= 0x7f or one of > ? ~, so those are escaped first.
export const escapeJson = (json: string): string =>
  json.replace(/[\u007f-\uffff>?~]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));

const encodePayload = (claims: Claims): string => Buffer.from(escapeJson(JSON.stringify(claims))).toString("base64url");

export class TokenKeys {
  private readonly access: Buffer;
  private readonly refresh: Buffer;

  constructor(secret: string) {
    // Separate keys so a refresh token is never accepted as an access token or the reverse.
    this.access = createHmac("sha256", secret).update("access").digest();
    this.refresh = createHmac("sha256", secret).update("refresh").digest();
  }

  signAccess(claims: Claims): string {
    return sign(this.access, claims);
  }

  signRefresh(claims: Claims): string {
    return sign(this.refresh, claims);
  }

  verifyAccess(token: string, now = Date.now()): Claims | null {
    return verify(this.access, token, now);
  }

  verifyRefresh(token: string, now = Date.now()): Claims | null {
    return verify(this.refresh, token, now);
  }
}

function sign(key: Buffer, claims: Claims): string {
  const body = header + "." + encodePayload(claims);
  return body + "." + createHmac("sha256", key).update(body).digest("base64url");
}

function verify(key: Buffer, token: string, now: number): Claims | null {
  if (typeof token !== "string" || token.length > 4096) return null;
  const parts = token.split(".");
  if (parts.length !== 3 || parts[0] !== header) return null;
  const expected = createHmac("sha256", key).update(parts[0] + "." + parts[1]).digest();
  const given = Buffer.from(parts[2], "base64url");
  if (given.length !== expected.length || !timingSafeEqual(given, expected)) return null;
  let claims: unknown;
  try {
    claims = JSON.parse(Buffer.from(parts[1], "base64url").toString("utf8"));
  } catch {
    return null;
  }
  const c = claims as Claims;
  if (typeof c !== "object" || c === null) return null;
  if (typeof c.tid !== "string" || typeof c.uid !== "string" || typeof c.usn !== "string") return null;
  if (typeof c.exp !== "number" || c.exp * 1000 <= now) return null;
  return c;
}
