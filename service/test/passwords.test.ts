import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Client } from "@heroiclabs/nakama-js";
import type { Service } from "../src/host/service.js";
import { clientFor, PASSWORD, refusal, register, startTestService, uniqueName } from "./helpers.js";

// 72 bytes is what bcrypt (Nakama's password hash) takes; "ä" is 2 bytes, "😀" 4.
const FITS = ["ä".repeat(36), "😀".repeat(18), "a".repeat(72)];
const TOO_LONG = ["ä".repeat(36) + "a", "😀".repeat(18) + "a", "a".repeat(73), "€".repeat(25)];

// Status and key of a refused call, read from `message` as the page reads it.
async function refusedWith(call: Promise<unknown>): Promise<[number, unknown]> {
  const { status, body } = await refusal(call);
  return [status, body.message];
}

describe("passwords longer than 72 UTF-8 bytes", () => {
  let service: Service;
  let client: Client;
  before(async () => {
    service = await startTestService();
    client = clientFor(service.nodes[0]);
  });
  after(() => service.close());

  test("are refused at sign-up with a key of their own; those that fit sign up and sign in", async () => {
    for (const password of TOO_LONG) {
      const name = uniqueName();
      assert.deepEqual(
        await refusedWith(client.authenticateEmail(`${name}@example.com`, password, true, name)),
        [400, "password_too_long"],
        `${password.length} characters`,
      );
    }
    for (const password of FITS) {
      const name = uniqueName();
      const made = await client.authenticateEmail(`${name}@example.com`, password, true, name);
      const again = await client.authenticateEmail(`${name}@example.com`, password, false);
      assert.equal(again.user_id, made.user_id);
    }
  });

  test("signing in with one is a wrong password, not a refusal of its length", async () => {
    const p = await register(client);
    const [status, key] = await refusedWith(client.authenticateEmail(p.email, TOO_LONG[0], false));
    assert.equal(status, 401);
    assert.notEqual(key, "password_too_long");
  });

  test("are refused as a new password, and the old one keeps working", async () => {
    const p = await register(client);
    for (const password of TOO_LONG) {
      assert.deepEqual(
        await refusedWith(client.rpc(p.session, "account.change_password", { current: PASSWORD, password })),
        [400, "password_too_long"],
      );
    }
    assert.equal((await client.authenticateEmail(p.email, PASSWORD, false)).user_id, p.id);
    await client.rpc(p.session, "account.change_password", { current: PASSWORD, password: FITS[1] });
    assert.equal((await client.authenticateEmail(p.email, FITS[1], false)).user_id, p.id);
  });

  test("are refused when a guest links an address; an account that has one cannot link another", async () => {
    const guest = await client.authenticateDevice(`device-${uniqueName()}-0123456789`, true);
    const email = `${uniqueName()}@example.com`;
    assert.deepEqual(await refusedWith(client.linkEmail(guest, { email, password: TOO_LONG[2] })), [400, "password_too_long"]);
    await client.linkEmail(guest, { email, password: FITS[0] });
    assert.equal((await client.authenticateEmail(email, FITS[0], false)).user_id, guest.user_id);
    // Replacing the address and password would need no current password: refused.
    assert.deepEqual(
      await refusedWith(client.linkEmail(guest, { email: `${uniqueName()}@example.com`, password: PASSWORD })),
      [403, "forbidden"],
    );
    assert.equal((await client.authenticateEmail(email, FITS[0], false)).user_id, guest.user_id);
  });
});
