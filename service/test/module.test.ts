import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { describe, it } from "node:test";
import vm from "node:vm";
import ts from "typescript";
import { loadModule, MODULE_FILE } from "../src/host/moduleload.js";
import type { Received } from "./helpers.js";

const code = readFileSync(MODULE_FILE, "utf8");

// The module's own functions, run where Nakama would run them: a context with nothing but
// the language's globals. Results cross back as JSON so that they compare as plain values.
function rules(): Received {
  const sandbox = vm.createContext({});
  new vm.Script(code).runInContext(sandbox);
  return sandbox;
}
const plain = (v: unknown): Received => JSON.parse(JSON.stringify(v));

describe("the built server module", () => {
  it("loads in a bare context and registers every RPC, the room and lobby feed handlers and the hooks", () => {
    const logged: string[] = [];
    const logger = { info: (f: string) => logged.push(f), warn: () => {}, error: () => {}, debug: () => {} };
    const found = loadModule(code, { env: {}, node: "n1" }, logger, {});
    assert.deepEqual([...found.rpcs.keys()].sort(), [
      "account.change_password",
      "account.logout_all",
      "admin.announcement",
      "admin.map.import",
      "admin.map.publish",
      "admin.maps",
      "admin.reset_requests",
      "game.abandon",
      "game.active",
      "game.cancel",
      "game.rejoin",
      "game.spawn",
      "kest.config",
      "kest.leaderboard",
      "kest.map_file",
      "kest.map_thumb",
      "kest.nodes",
      "kest.nodes_json",
      "kest.ready",
      "kest.reset_request",
      "kest.stats",
      "leaderboard.list",
      "lobby.presence",
      "lobby.rooms",
      "lobby.watch",
      "map.begin",
      "map.chunk",
      "map.download",
      "map.get",
      "map.library",
      "map.list",
      "map.ticket",
      "relay.command",
      "relay.events",
      "replay.download",
      "replay.upload",
      "room.create",
      "room.invite",
      "stats.history",
      "stats.standings",
      "stats.summary",
    ]);
    assert.deepEqual([...found.matches.keys()].sort(), ["lobby.feed", "room"]);
    for (const handler of found.matches.values()) {
      assert.deepEqual(Object.keys(handler).sort(), [
        "matchInit",
        "matchJoin",
        "matchJoinAttempt",
        "matchLeave",
        "matchLoop",
        "matchSignal",
        "matchTerminate",
      ]);
    }
    assert.equal(typeof found.matchmakerMatched, "function");
    assert.deepEqual([...found.before.keys()].sort(), ["AuthenticateDevice", "AuthenticateEmail", "DeleteStorageObjects", "LinkEmail", "UpdateAccount", "WriteStorageObjects"]);
    assert.deepEqual([...found.rtBefore.keys()].sort(), ["matchmakeradd", "statusupdate"]);
    assert.deepEqual(logged, ["kestrel module loaded"]);
  });

  it("is plain ES5 with no Node names", () => {
    const file = ts.createSourceFile("kestrel.js", code, ts.ScriptTarget.ES5, true, ts.ScriptKind.JS);
    const later = new Set([
      ts.SyntaxKind.ArrowFunction,
      ts.SyntaxKind.ClassDeclaration,
      ts.SyntaxKind.TemplateExpression,
      ts.SyntaxKind.NoSubstitutionTemplateLiteral,
      ts.SyntaxKind.SpreadElement,
      ts.SyntaxKind.ForOfStatement,
      ts.SyntaxKind.ImportDeclaration,
      ts.SyntaxKind.ExportDeclaration,
    ]);
    const found: string[] = [];
    const visit = (node: ts.Node): void => {
      if (later.has(node.kind)) found.push(ts.SyntaxKind[node.kind]);
      if (ts.isVariableDeclarationList(node) && node.flags & (ts.NodeFlags.Let | ts.NodeFlags.Const)) found.push("let/const");
      if (ts.isIdentifier(node) && ["require", "process", "Buffer", "setTimeout", "setInterval", "globalThis"].includes(node.text)) {
        found.push(node.text);
      }
      ts.forEachChild(node, visit);
    };
    visit(file);
    assert.deepEqual(found, []);
  });
});

describe("room rules", () => {
  const r = rules();
  const map = { sha256: "ab".repeat(32), name: "Twin", players: 4, game_modes: ["standard", "teamgame"], coop_ais: 0 };
  // A room with host H in slot 0, member M in slot 1, an open slot 2 and a closed slot 3.
  const room = (extra: object = {}) => {
    const made = r.newRoom("m1.n1", { name: "R", mode: "normal", game_mode: 1, password: "", build: "b1", map, capacity: 4 });
    r.addMember(made, "H", "host", 0);
    r.addMember(made, "M", "member", 0);
    made.slots[3] = { kind: "closed", country: -1, color: -1, team: -1, start: -2 };
    return Object.assign(made, extra);
  };

  it("lets each role send what its phase allows", () => {
    const cases: [string, string, string, number, string][] = [
      // who, phase, mode, op, refusal
      ["H", "open", "normal", 1, ""],
      ["M", "open", "normal", 1, "forbidden"],
      ["M", "open", "normal", 2, ""],
      ["M", "open", "normal", 6, "forbidden"],
      ["M", "open", "normal", 8, "forbidden"],
      ["X", "open", "normal", 9, "not_in_room"],
      ["H", "open", "normal", 16, "unknown_operation"],
      ["M", "playing", "normal", 15, ""],
      ["M", "open", "ranked", 15, ""],
      ["H", "playing", "normal", 1, "room_locked"],
      ["M", "playing", "normal", 2, "room_locked"],
      ["M", "playing", "normal", 9, ""],
      ["M", "connecting", "normal", 12, ""],
      ["H", "open", "ranked", 1, "forbidden"],
      ["M", "open", "ranked", 11, "forbidden"],
      ["M", "open", "ranked", 4, ""],
      ["H", "open", "ranked", 8, "forbidden"],
    ];
    for (const [who, phase, mode, op, key] of cases) {
      assert.equal(r.opRefusal(room({ phase, mode }), who, op), key, `${who} op ${op} in ${phase} ${mode}`);
    }
  });

  it("changes nothing when it refuses an op", () => {
    const bodies: [string, number, unknown, string][] = [
      ["M", 2, "not an object", "invalid_request"],
      ["M", 2, [1, 2], "invalid_request"],
      ["M", 2, { slot: "1", color: 2 }, "invalid_slot"],
      ["M", 2, { slot: 1, color: 2, team: 1 }, "invalid_request"],
      ["M", 2, { slot: 1, color: 99 }, "invalid_request"],
      ["M", 2, { slot: 1, start: 4 }, "invalid_request"],
      ["M", 11, { slot: 3 }, "invalid_slot"],
      ["H", 1, { base_revision: 1, options: { crates: "yes" } }, "invalid_options"],
      ["H", 1, { base_revision: 1, options: { warp: true } }, "invalid_options"],
      ["H", 1, { base_revision: 1, game_mode: 3 }, "invalid_mode"],
      ["H", 1, { base_revision: 1, name: "x".repeat(49) }, "invalid_room"],
      ["H", 1, { base_revision: 1, map: { sha256: "AB".repeat(32) } }, "invalid_map"],
      ["H", 3, { slot: 0, kind: "ai" }, "invalid_slot"],
      ["M", 4, { ready: true, revision: 1, build: "b2", map_sha256: map.sha256 }, "build_mismatch"],
      ["M", 4, { ready: true, revision: 1, build: "b1", map_sha256: "" }, "map_mismatch"],
      ["M", 5, { sha256: "cd".repeat(32), status: "installed" }, "map_changed"],
      ["M", 9, { text: "a\u0000b" }, "invalid_chat"],
      ["M", 9, { text: "x".repeat(2049) }, "invalid_chat"],
      ["M", 9, { text: "€".repeat(683) }, "invalid_chat"],
      ["M", 2, { slot: 1, team: 2 }, "invalid_request"],
      ["M", 14, { latency: { eu: -1 } }, "invalid_latency"],
      ["H", 6, { user_id: "H" }, "invalid_request"],
      ["H", 7, { user_id: "X" }, "not_in_room"],
    ];
    for (const [who, op, body, key] of bodies) {
      const subject = room();
      const before = JSON.stringify(subject);
      assert.equal(plain(r.applyOp(subject, who, op, body, 1)).error, key, `op ${op} ${JSON.stringify(body)}`);
      assert.equal(JSON.stringify(subject), before);
    }
  });

  // No upload makes a record that cannot seat a game (the header check refuses it), yet records
  // written otherwise reach the operator's publishing, which makes only seatable ones official.
  it("takes as official only a record that seats a game", () => {
    const good = { ...map, byte_length: 1000 };
    const cases: [string, object, boolean][] = [
      ["four starts, two known modes", good, true],
      ["one start", { ...good, players: 1 }, false],
      ["no starts counted", { ...good, players: undefined }, false],
      ["no game modes", { ...good, game_modes: [] }, false],
      ["game modes missing", { ...good, game_modes: undefined }, false],
      ["an unknown game mode", { ...good, game_modes: ["standard", "bogus"] }, false],
      ["no bytes", { ...good, byte_length: 0 }, false],
      ["no digest", { ...good, sha256: "x" }, false],
    ];
    for (const [name, record, want] of cases) assert.equal(r.playableRecord(record), want, name);
  });

  it("reads a co-op map's country list, dropping what names no country", () => {
    const cases: [unknown, number[]][] = [
      [[1, 3], [1, 3]],
      [[1, 99, 1, -1, "2", 3], [1, 3]],
      [2, []],
      [Array(11).fill(1), []],
      [undefined, []],
    ];
    for (const [given, want] of cases) {
      assert.deepEqual(plain(r.readMapRecord({ ...map, coop_players: given })).coop_players, want, JSON.stringify(given));
    }
  });

  it("lists the start blockers of a set-up, sorted", () => {
    type Setup = (x: Received) => void;
    const seat = (team: number) => ({ kind: "ai", country: -1, color: -1, team, start: -2, difficulty: 1 });
    const ready = (x: Received) => {
      x.ready.M = { revision: x.revision };
      x.map_status.M = "installed";
    };
    const cases: [string, Setup, string, string[]][] = [
      ["clear", ready, "b1", []],
      ["stale mark, map missing", (x) => (x.ready.M = { revision: 0 }), "b1", ["map_mismatch", "players_not_ready"]],
      ["host's build", ready, "b0", ["build_mismatch"]],
      ["member away", (x) => (ready(x), (x.members[1].connected = false)), "b1", ["player_disconnected"]],
      ["all on one team", (x) => (ready(x), (x.slots[0].team = 1), (x.slots[1].team = 1)), "b1", ["mode_all_allied"]],
      ["teams in mode 2", (x) => (ready(x), (x.game_mode = 2), (x.slots[0].team = 1)), "b1", ["mode_no_teams"]],
      ["mode 9 needs teams", (x) => (ready(x), (x.game_mode = 9), (x.slots[0].team = 1)), "b1", ["mode_needs_teams"]],
      ["ai with a spectator", (x) => (ready(x), (x.slots[2] = seat(-1)), r.addMember(x, "S", "s", 0)), "b1", ["map_mismatch", "players_not_ready", "spectators_with_ai"]],
      ["ai in a mode without", (x) => (ready(x), (x.game_mode = 6), (x.slots[2] = seat(-1))), "b1", ["mode_no_ai"]],
      ["alone", (x) => r.removeMember(x, "M", 0, "left"), "b1", ["not_enough_players"]],
      ["not open", (x) => (ready(x), (x.phase = "playing")), "b1", ["room_locked"]],
      ["member's files differ", (x) => (ready(x), (x.members[0].files = "1a".repeat(32)), (x.members[1].files = "2b".repeat(32))), "b1", ["files_mismatch"]],
      ["equal files", (x) => (ready(x), (x.members[0].files = "1a".repeat(32)), (x.members[1].files = "1a".repeat(32))), "b1", []],
      ["a spectator's files unknown", (x) => (ready(x), (x.members[0].files = "1a".repeat(32)), (x.members[1].files = "1a".repeat(32)), (x.slots[2] = { kind: "closed", country: -1, color: -1, team: -1, start: -2 }), r.addMember(x, "S", "s", 0), (x.ready.S = { revision: x.revision }), (x.map_status.S = "installed")), "b1", ["files_mismatch"]],
    ];
    for (const [name, setup, build, expected] of cases) {
      const subject = room();
      setup(subject);
      assert.deepEqual(plain(r.startBlockers(subject, build, map.sha256)), expected, name);
    }
  });

  it("starts a ranked room only once every matched player is in, connected, ready and has the map", () => {
    const allSet = (x: Received) => {
      for (const id of ["H", "M"]) {
        x.ready[id] = { revision: x.revision };
        x.map_status[id] = "installed";
      }
    };
    const ranked = (setup: (x: Received) => void) => {
      const subject = room({ mode: "ranked", invited: ["H", "M"] });
      subject.slots[3] = { kind: "open", country: -1, color: -1, team: -1, start: -2 };
      setup(subject);
      return subject;
    };
    const cases: [string, Received, boolean][] = [
      ["all set", ranked(allSet), true],
      ["the host not ready either", ranked((x) => (allSet(x), delete x.ready.H)), false],
      ["a mark of an older revision", ranked((x) => (allSet(x), (x.ready.M = { revision: x.revision - 1 }))), false],
      ["the map still downloading", ranked((x) => (allSet(x), (x.map_status.H = "downloading"))), false],
      ["a player's socket gone", ranked((x) => (allSet(x), (x.members[1].connected = false))), false],
      ["a matched player never came", ranked((x) => (allSet(x), (x.invited = ["H", "M", "Q"]))), false],
      ["already started", ranked((x) => (allSet(x), (x.phase = "connecting"))), false],
      ["a room that is not ranked", Object.assign(ranked(allSet), { mode: "normal" }), false],
      ["a player's files not the host's", ranked((x) => (allSet(x), (x.members[1].files = "2b".repeat(32)))), false],
    ];
    for (const [name, subject, due] of cases) assert.equal(r.rankedStartDue(subject), due, name);
  });

  it("keeps the chat log within 200 lines and 64 KiB, and at most 64 invitations, the latest", () => {
    const lines = room();
    for (let n = 0; n < 300; n++) r.addChat(lines, { at: n, text: "x" });
    assert.deepEqual([lines.chat.length, lines.chat[0].at, lines.lines], [200, 100, 302]);
    const wide = room();
    for (let n = 0; n < 40; n++) r.addChat(wide, { at: n, text: "€".repeat(682) });
    // 32 lines of 2046 bytes fit in 65536; the oldest go first, the joins before them.
    assert.deepEqual([wide.chat.length, wide.chat[0].at, wide.chat[31].at], [32, 8, 39]);

    const passes = room();
    for (let n = 0; n < 70; n++) r.grantPass(passes, "U" + n, 1000 + n, 0);
    assert.equal(Object.keys(passes.passes).length, 64);
    assert.deepEqual([passes.passes.U5, passes.passes.U6, passes.passes.U69], [undefined, 1006, 1069]);
    // Run out ones go when the next is given; the same user's is replaced.
    r.grantPass(passes, "U69", 5000, 1030);
    assert.deepEqual([Object.keys(passes.passes).length, passes.passes.U30, passes.passes.U31, passes.passes.U69], [39, undefined, 1031, 5000]);
  });

  it("refuses joiners by password, build, kick, phase and room size, lets an invitee in within its window and a member back", () => {
    const full = room();
    for (let i = 0; i < 28; i++) r.addMember(full, "U" + i, "u", 0);
    const invited = (extra: object = {}) => room({ password: "pw", passes: { N: 100 }, ...extra });
    const cases: [Received, string, string, string, string, number?][] = [
      [room({ password: "pw" }), "N", "", "b1", "room_password"],
      [room({ password: "pw" }), "N", "pw", "b1", ""],
      [invited(), "N", "", "b1", "", 99],
      [invited(), "N", "", "b1", "room_password", 100],
      [invited(), "O", "", "b1", "room_password", 0],
      [invited(), "N", "", "b2", "build_mismatch", 0],
      [invited({ kicked: ["N"] }), "N", "", "b1", "room_kicked", 0],
      [invited({ mode: "ranked", invited: ["Q"] }), "N", "", "b1", "forbidden", 0],
      [room({ phase: "closed" }), "M", "", "b1", "room_locked"],
      [room(), "N", "", "b2", "build_mismatch"],
      [room({ kicked: ["N"] }), "N", "", "b1", "room_kicked"],
      [room({ phase: "playing" }), "N", "", "b1", "room_locked"],
      [room({ phase: "playing" }), "M", "", "b2", ""],
      [room({ mode: "ranked", invited: ["Q"] }), "N", "", "b1", "forbidden"],
      [full, "N", "", "b1", "room_full"],
    ];
    for (const [subject, user, password, build, key, at = 0] of cases) {
      assert.equal(r.joinRefusal(subject, user, password, build, at), key, `${user} ${password} ${build} at ${at}`);
    }
  });
});

describe("operator and password rules", () => {
  const r = rules();
  const record = {
    sha256: "ab".repeat(32),
    name: "Twin",
    byte_length: 4096,
    players: 4,
    game_modes: ["standard", "teamgame"],
  };

  it("makes official only a map with its starts, known game modes and bytes", () => {
    const cases: [string, object, boolean][] = [
      ["complete", record, true],
      ["no player count", { ...record, players: undefined }, false],
      ["one start", { ...record, players: 1 }, false],
      ["no game modes", { ...record, game_modes: [] }, false],
      ["an unknown game mode", { ...record, game_modes: ["standard", "racing"] }, false],
      ["no bytes", { ...record, byte_length: 0 }, false],
      ["a broken digest", { ...record, sha256: "AB".repeat(32) }, false],
    ];
    for (const [name, v, ok] of cases) assert.equal(r.playableRecord(v), ok, name);
  });

  it("counts a password's bytes as UTF-8 and refuses past 72 at sign-up only", () => {
    const lengths: [string, number][] = [
      ["", 0],
      ["abc", 3],
      ["ä", 2],
      ["€", 3],
      ["😀", 4],
      ["\ud800", 3],
      ["a\udc00b", 5],
    ];
    for (const [text, n] of lengths) assert.equal(r.utf8Length(text), n, JSON.stringify(text));
    const hook = (password: string, create?: boolean) => {
      try {
        r.beforeAuthenticateEmail({ env: {} }, {}, {}, { account: { email: "a@b.cd", password }, ...(create === undefined ? {} : { create }) });
        return "";
      } catch (err) {
        return plain(err).message;
      }
    };
    const long = "€".repeat(24) + "a";
    assert.deepEqual(
      [hook(long), hook(long, true), hook(long, false), hook("€".repeat(24)), hook("€".repeat(24), true)],
      ["password_too_long", "password_too_long", "", "", ""],
    );
  });
});
