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

// At least 8 characters (code points) and at most 128 UTF-16 units, as sign-up asks.
function isPassword(text: string): boolean {
  return text.replace(/[\ud800-\udbff][\udc00-\udfff]/g, "x").length >= 8 && text.length <= 128;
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

// Sign-up and sign-in by e-mail (Nakama's own call): a new account's password must fit bcrypt.
// Signing in is left alone, so that an older account keeps its way in.
function beforeAuthenticateEmail(
  _ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  _nk: nkruntime.Nakama,
  data: nkruntime.AuthenticateEmailRequest,
): nkruntime.AuthenticateEmailRequest {
  if (data.create !== false && data.account) checkPasswordBytes(data.account.password);
  return data;
}

// Linking an address to an account that has none yet (a guest's). Linking over an existing one
// would replace its password without the current one, so a stolen session could take the
// account: that goes through "account.change_password".
function beforeLinkEmail(
  ctx: nkruntime.Context,
  _logger: nkruntime.Logger,
  nk: nkruntime.Nakama,
  data: nkruntime.AccountEmail,
): nkruntime.AccountEmail {
  if (!ctx.userId) return refuse("unauthorized", 16);
  if (nk.accountGetId(ctx.userId).email) refuse("forbidden", 7);
  checkPasswordBytes(data.password);
  return data;
}

function rpcChangePassword(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  if (!onlyFields(p, { current: "string", password: "string" })) refuse("invalid_request");
  var now = Date.now();
  var held = nk.storageRead([{ collection: ACCOUNT_GUARD, key: "password", userId: ctx.userId }]);
  var guard = held.length ? held[0].value : { fails: 0, until: 0 };
  if (typeof guard.until === "number" && now < guard.until) refuse("rate_limited", 8);
  var email = nk.accountGetId(ctx.userId).email || "";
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
  if (!right) {
    var fails = (typeof guard.fails === "number" ? guard.fails : 0) + 1;
    var wait = fails >= GUESSES_FREE ? Math.min(GUESS_WAIT_MAX_MS, GUESS_WAIT_MS * Math.pow(2, fails - GUESSES_FREE)) : 0;
    nk.storageWrite([
      { collection: ACCOUNT_GUARD, key: "password", userId: ctx.userId, value: { fails: fails, until: now + wait }, permissionRead: 0, permissionWrite: 0 },
    ]);
    return refuse("invalid_credentials", 16);
  }
  if (held.length) nk.storageDelete([{ collection: ACCOUNT_GUARD, key: "password", userId: ctx.userId }]);
  if (!isPassword(p.password as string)) refuse("invalid_password");
  checkPasswordBytes(p.password);
  // Linking the same address again replaces its password. Nakama's runtime can end only all of
  // a user's sessions or one named one, so ending the others is left to the account store:
  // the local service ends every other sign-in when a password is replaced (README).
  nk.linkEmail(ctx.userId, email, p.password as string);
  return "{}";
}

// Every sign-in of the user ends, and so does every socket (after this answer).
function rpcLogoutAll(ctx: nkruntime.Context, _logger: nkruntime.Logger, nk: nkruntime.Nakama, payload: string): string {
  var p = readPayload(payload);
  if (!ctx.userId) return refuse("unauthorized", 16);
  if (!onlyFields(p, {})) refuse("invalid_request");
  var sockets = nk.streamUserList({ mode: 0, subject: ctx.userId }, true, true);
  nk.sessionLogout(ctx.userId);
  for (var i = 0; i < sockets.length; i++) nk.sessionDisconnect(sockets[i].sessionId);
  return "{}";
}
