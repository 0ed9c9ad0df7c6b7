import { fail } from "./errors.js";
import type { Group, RpcCall } from "./context.js";
import { checkPassword, hashPassword } from "./passwords.js";
import { isPassword, shape } from "./validate.js";
import { REVOKED_CODE, REVOKED_REASON } from "./wire.js";

// The lobby's room stream, as the server module sends on it.
export const LOBBY_STREAM = { mode: 100, label: "lobby.rooms" };

export function registerRpcs(g: Group): void {
  // Ends every other sign-in of the account and its sockets: whoever else held a session
  // loses it with the old password.
  g.rpcs.set("account.change_password", async ({ user, tid, payload }: RpcCall) => {
    const p = shape(payload, { current: "string", password: "string" });
    const guess = "change:" + user.id;
    if (g.authBackoff.blocked(guess)) fail("rate_limited", 429);
    const ok = p.current.length <= 128 && (await checkPassword(p.current, user.password));
    if (!ok) {
      g.authBackoff.failed(guess);
      fail("invalid_credentials", 401);
    }
    g.authBackoff.succeeded(guess);
    if (!isPassword(p.password)) fail("invalid_password");
    g.store.setPassword(user.id, await hashPassword(p.password));
    g.store.deleteUserSessions(user.id, tid);
    g.hub.closeUser(user.id, REVOKED_CODE, REVOKED_REASON, tid);
    return {};
  });

  g.rpcs.set("account.logout_all", ({ user, payload }: RpcCall) => {
    shape(payload, {});
    g.store.deleteUserSessions(user.id);
    // After the reply, so that a caller on the socket still gets its answer.
    setImmediate(() => g.hub.closeUser(user.id, REVOKED_CODE, REVOKED_REASON));
    return {};
  });
}
