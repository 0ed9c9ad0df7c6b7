import { fail } from "./errors.js";
import type { Group, RpcCall } from "./context.js";
import { checkPassword, hashPassword } from "./passwords.js";
import { FRIEND } from "./store.js";
import { isPassword, isUserId, shape } from "./validate.js";
import { REVOKED_CODE, REVOKED_REASON } from "./wire.js";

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

  // Presence of the caller's friends on every linked node; others are not reported.
  g.rpcs.set("lobby.presence", ({ user, payload }: RpcCall) => {
    const p = shape(payload, { user_ids: "strings" });
    if (p.user_ids.length > 500 || !p.user_ids.every(isUserId)) fail("invalid_request");
    const friends = p.user_ids.filter((id) => g.store.edge(user.id, id) === FRIEND);
    return { players: g.hub.statuses(friends) };
  });
}
