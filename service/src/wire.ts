// Shapes and texts that the page reads as they are. Their twins live on the page in
// ui/services/wire.ts: a change here is a change there, in the same commit.

// One entry of the nodes document ("/nodes.json", "/kest/nodes"); the page's `ServiceNode`.
export interface ServiceNode {
  name: string;
  url: string;
  label?: Record<string, string>;
  state?: string;
  region?: string;
}

// A relay of relayed matches ("/kest/nodes"); the page's `Relay`.
export interface Relay {
  id: string;
  gateway: string;
  region: string;
}

// Close reason of a socket replaced by the same user's newer one; the page stops reconnecting
// when it sees it.
export const TAKEOVER_REASON = "server-side session disconnect";

// Close code and reason of a socket whose sign-in was revoked (sign-out, password change,
// sign out everywhere); the page signs out when it sees them.
export const REVOKED_CODE = 4001;
export const REVOKED_REASON = "session revoked";
