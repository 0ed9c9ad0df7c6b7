// Shapes and texts the page shares with the game service. Each has a twin in service/src that
// must stay the same, byte for byte where it is text.

/** An entry of a node list. Twin: `ServiceNode` in service/src/wire.ts. */
export interface ServiceNode {
  name: string;
  url: string;
  label?: Record<string, string>;
  state?: string;
  region?: string;
}

/** A relay of the server's node document. Twin: `Relay` in service/src/wire.ts. */
export interface Relay {
  id: string;
  gateway: string;
  region: string;
}

/**
 * The close reason of a socket the service ended because another window or device of the same
 * user took the connection. Twin: `TAKEOVER_REASON` in service/src/wire.ts.
 */
export const TAKEOVER_REASON = 'server-side session disconnect';

/**
 * The close of every socket of a session the service ended (signed out everywhere, password
 * changed, signed out). Twin: `REVOKED_CODE` and `REVOKED_REASON` in service/src/wire.ts.
 */
export const REVOKED_CLOSE_CODE = 4001;
export const REVOKED_REASON = 'session revoked';
