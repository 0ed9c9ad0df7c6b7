// Direct chat: a message to a user who does not have the channel open also goes to that user as
// notice 101 (kept until read), so the page can show who wrote while the chat is closed.

var DIRECT_CHANNEL = /^4\.([0-9a-f-]{36})\.([0-9a-f-]{36})\.$/;
var NOTICE_TEXT_MAX = 2048;

function afterChannelMessageSend(
  ctx: nkruntime.Context,
  logger: nkruntime.Logger,
  nk: nkruntime.Nakama,
  _output: nkruntime.EnvelopeChannelMessageAck | null,
  input: nkruntime.EnvelopeChannelMessageSend,
): void {
  var send = input && input.channelMessageSend;
  if (!send || !ctx.userId || typeof send.channelId !== "string") return;
  var direct = DIRECT_CHANNEL.exec(send.channelId);
  if (!direct) return;
  var other = direct[1] === ctx.userId ? direct[2] : direct[2] === ctx.userId ? direct[1] : "";
  if (!other) return;
  var present = nk.streamUserList({ mode: 4, subject: direct[1], subcontext: direct[2] }, true, true);
  for (var i = 0; i < present.length; i++) if (present[i].userId === other) return;
  var text = "";
  try {
    var content = JSON.parse(send.content);
    if (isObject(content) && typeof content.text === "string") text = content.text.slice(0, NOTICE_TEXT_MAX);
  } catch (_e) {
    text = "";
  }
  try {
    nk.notificationSend(other, "Message from " + ctx.username, { username: ctx.username, text: text }, 101, ctx.userId, true);
  } catch (e) {
    logger.warn("notice 101 to %s not sent: %v", other, e);
  }
}
