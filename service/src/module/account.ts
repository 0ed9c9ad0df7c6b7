// Account calls: a password change and signing out everywhere, with Nakama's own account
// functions (accountGetId, authenticateEmail, linkEmail, sessionLogout, sessionDisconnect).

var ACCOUNT_GUARD = "account_guard"; // per user: wrong current passwords and the wait they earned
var GUESSES_FREE = 10;
var GUESS_WAIT_MS = 1000; // doubles with every further wrong guess
var GUESS_WAIT_MAX_MS = 15 * 60000;

// Exactly the named fields, each of its kind.
function onlyFields(p: { [key: string]: unknown }, kinds: { [key: string]: string }): boolean {
  for (var k in p) if (Object.prototype.hasOwnProperty.call(p, k) && !Object.prototype.hasOwnProperty.call(kinds, k)) return false;
  for (var f in kinds) if (Object.prototype.hasOwnProperty.call(kinds, f) && typeof p[f] !== kinds[f]) return false;
  return true;
}

// The code points of a text, read from its UTF-16 units; a lone surrogate comes out as -1. Nakama's
// regular expressions match whole characters, not units, so surrogates are looked at here.
function codePoints(text: string): number[] {
  var points: number[] = [];
  for (var i = 0; i < text.length; i++) {
    var unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      var next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        points.push(0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00));
        i++;
        continue;
      }
    }
    points.push(unit >= 0xd800 && unit <= 0xdfff ? -1 : unit);
  }
  return points;
}

// At least 8 characters (code points) and at most 128 UTF-16 units, as sign-up asks.
function isPassword(text: string): boolean {
  return codePoints(text).length >= 8 && text.length <= 128;
}

// Nakama hashes passwords with bcrypt, which refuses more than 72 bytes: sign-up would fail and
// a changed password would store no hash. Every host refuses them the same way.
var PASSWORD_MAX_BYTES = 72;

// Bytes of the text in UTF-8; a lone surrogate counts as the replacement character's 3.
function utf8Length(text: string): number {
  var n = 0;
  for (var i = 0; i < text.length; i++) {
    var c = text.charCodeAt(i);
    if (c < 0x80) n += 1;
    else if (c < 0x800) n += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      n += 4;
      i++;
    } else n += 3;
  }
  return n;
}

function checkPasswordBytes(password: unknown): void {
  if (typeof password === "string" && utf8Length(password) > PASSWORD_MAX_BYTES) refuse("password_too_long");
}

function rpcChangePassword(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  if (!onlyFields(p, { current: "string", password: "string" })) refuse("invalid_request");
  var userId = ctx.userId;
  var now = Date.now();
  // The attempt counts before the password is checked, over the count read: guesses sent at
  // once each count, and none gets past the limit while the others are being checked.
  updateStorage(nk, [{ collection: ACCOUNT_GUARD, key: "password", userId: userId }], function (found) {
    var held = foundObject(found, ACCOUNT_GUARD, "password", userId);
    var guard = held ? held.value : { fails: 0, until: 0 };
    if (typeof guard.until === "number" && now < guard.until) refuse("rate_limited", 8);
    var fails = (typeof guard.fails === "number" ? guard.fails : 0) + 1;
    var wait = fails >= GUESSES_FREE ? Math.min(GUESS_WAIT_MAX_MS, GUESS_WAIT_MS * Math.pow(2, fails - GUESSES_FREE)) : 0;
    return {
      writes: [{ collection: ACCOUNT_GUARD, key: "password", userId: userId, value: { fails: fails, until: now + wait }, permissionRead: 0, permissionWrite: 0 }],
      result: null,
    };
  });
  var email = nk.accountGetId(userId).email || "";
  var current = p.current as string;
  var right = false;
  if (email && current.length <= 128) {
    try {
      nk.authenticateEmail(email, current, undefined, false);
      right = true;
    } catch (_e) {
      right = false;
    }
  }
  if (!right) return refuse("invalid_credentials", 16);
  nk.storageDelete([{ collection: ACCOUNT_GUARD, key: "password", userId: userId }]);
  if (!isPassword(p.password as string)) refuse("invalid_password");
  checkPasswordBytes(p.password);
  // Linking the same address again replaces its password. Nakama's runtime can end only all of
  // a user's sessions or one named one, so ending the others is left to the account store:
  // the local service ends every other sign-in when a password is replaced (README).
  nk.linkEmail(ctx.userId, email, p.password as string);
  return "{}";
}

// The product's account rules, which the page and the Node host hold too. Nakama's own are looser
// (any user name up to 128 bytes, a password of 8 bytes, invisible characters in an e-mail, no
// Unicode normalisation), so its before-hooks apply these where a client names or changes them.
var USERNAME_FORM = /^[A-Za-z0-9_-]{1,24}$/;
var EMAIL_FORM = /^[^@\s]{1,64}@[^@\s]{1,255}\.[^@\s]{1,63}$/;
// Control and format characters (Unicode Cc, Cf) and the line and paragraph separators: bidi
// overrides and zero-width characters make one address look like another.
var INVISIBLE: number[][] = [
  [0x0, 0x1f], [0x7f, 0x9f], [0xad, 0xad], [0x600, 0x605], [0x61c, 0x61c], [0x6dd, 0x6dd], [0x70f, 0x70f],
  [0x890, 0x891], [0x8e2, 0x8e2], [0x180e, 0x180e], [0x200b, 0x200f], [0x2028, 0x202e], [0x2060, 0x2064],
  [0x2066, 0x206f], [0xfeff, 0xfeff], [0xfff9, 0xfffb], [0x110bd, 0x110bd], [0x110cd, 0x110cd],
  [0x13430, 0x1343f], [0x1bca0, 0x1bca3], [0x1d173, 0x1d17a], [0xe0001, 0xe0001], [0xe0020, 0xe007f],
];

// No lone surrogate, and none of the characters in `refused` (ranges of code points).
function isCleanText(text: string, refused: number[][]): boolean {
  var points = codePoints(text);
  for (var i = 0; i < points.length; i++) {
    if (points[i] < 0) return false;
    for (var r = 0; r < refused.length; r++) if (points[i] >= refused[r][0] && points[i] <= refused[r][1]) return false;
  }
  return true;
}

// One address has one form: composed (NFC), lower-case, without the spaces around it.
function normalEmail(text: string): string {
  var t = text.replace(/^\s+|\s+$/g, "");
  var n = t as unknown as { normalize?: (form: string) => string };
  if (typeof n.normalize === "function") t = n.normalize("NFC");
  return t.toLowerCase();
}

function isEmail(text: string): boolean {
  return text.length <= 400 && EMAIL_FORM.test(text) && isCleanText(text, INVISIBLE);
}

// A new account by e-mail: the address, password and user name as sign-up asks them. A sign-in
// (create false) only has its address put in the one form.
function beforeAuthenticateEmail(
  _ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  _nk: nkruntime.Nakama,
  data: nkruntime.AuthenticateEmailRequest,
): nkruntime.AuthenticateEmailRequest {
  var account = data.account || {};
  var email = typeof account.email === "string" ? normalEmail(account.email) : "";
  if (email) account.email = email;
  if (data.create === false || !email || !account.password) return data;
  // bcrypt takes at most 72 bytes: Nakama would answer a longer one with a 500.
  checkPasswordBytes(account.password);
  if (!isEmail(email)) refuse("invalid_email");
  if (!isPassword(account.password)) refuse("invalid_password");
  if (data.username && !USERNAME_FORM.test(data.username)) refuse("invalid_username");
  return data;
}

function beforeAuthenticateDevice(
  _ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  _nk: nkruntime.Nakama,
  data: nkruntime.AuthenticateDeviceRequest,
): nkruntime.AuthenticateDeviceRequest {
  if (data.create !== false && data.username && !USERNAME_FORM.test(data.username)) refuse("invalid_username");
  return data;
}

function beforeUpdateAccount(
  _ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  _nk: nkruntime.Nakama,
  data: nkruntime.UpdateAccountRequest,
): nkruntime.UpdateAccountRequest {
  if (typeof data.username === "string" && !USERNAME_FORM.test(data.username.replace(/^\s+|\s+$/g, ""))) refuse("invalid_username");
  var shown = data.displayName;
  if (typeof shown === "string" && (shown.length > 64 || !isCleanText(shown, [[0x0, 0x1f], [0x7f, 0x9f]]))) refuse("invalid_name");
  return data;
}

// Nakama's own link replaces a linked address and its password with a session token alone
// (core_link.go), so a stolen access token would take the account: a linked address changes
// only through "account.change_password", which asks for the current password.
function beforeLinkEmail(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, data: nkruntime.AccountEmail): nkruntime.AccountEmail {
  if (!ctx.userId) return refuse("unauthorized", 16);
  if (nk.accountGetId(ctx.userId).email) refuse("forbidden", 7);
  var email = typeof data.email === "string" ? normalEmail(data.email) : "";
  if (!isEmail(email)) refuse("invalid_email");
  checkPasswordBytes(data.password);
  if (typeof data.password !== "string" || !isPassword(data.password)) refuse("invalid_password");
  data.email = email;
  return data;
}

// Every sign-in of the user ends, and so does every other socket. The caller's own socket is left
// to the caller: Nakama closes a socket at once, before the answer to a call made over it.
function rpcLogoutAll(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  if (!onlyFields(p, {})) refuse("invalid_request");
  var sockets = nk.streamUserList({ mode: 0, subject: ctx.userId }, true, true);
  nk.sessionLogout(ctx.userId);
  for (var i = 0; i < sockets.length; i++) if (sockets[i].sessionId !== ctx.sessionId) nk.sessionDisconnect(sockets[i].sessionId);
  return "{}";
}
