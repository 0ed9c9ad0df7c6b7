// Checks on the catalogue data itself: complete key set, matching locales, placeholders, fixed texts.
import { describe, expect, it } from 'vitest';
import zhCN from './zh-CN.json';
import en from './en.json';
import { mergeMessages, type Messages } from './index';

// Leaves by dotted key; a list counts as one leaf.
function leaves(tree: Messages, prefix = ''): Map<string, string | readonly string[]> {
  const out = new Map<string, string | readonly string[]>();
  for (const [name, node] of Object.entries(tree)) {
    const key = prefix + name;
    if (typeof node === 'string' || Array.isArray(node)) out.set(key, node);
    else for (const [k, v] of leaves(node as Messages, key + '.')) out.set(k, v);
  }
  return out;
}

// Each file: the texts the page shows, and the desktop shell's rewordings of some of them.
function split(file: Messages): { main: Messages; desk: Messages } {
  const { onDesktop, ...main } = file;
  return { main, desk: onDesktop as Messages };
}

const locales = { 'zh-CN': split(zhCN as Messages), en: split(en as Messages) };

// What the desktop shell shows: the texts with its rewordings laid over them.
const desktop = {
  'zh-CN': leaves(mergeMessages(locales['zh-CN'].main, locales['zh-CN'].desk)),
  en: leaves(mergeMessages(locales.en.main, locales.en.desk)),
};

// Chinese is the fallback and holds every key; English must hold the same.
const listed = [...desktop['zh-CN'].keys()];

const placeholders = (text: string | readonly string[]): string[] =>
  [...new Set([...[text].flat().join(' ').matchAll(/\{(\w+)\}/g)].map((m) => m[1] ?? ''))].sort();

// The desktop shell's rewordings of texts the page has.
const DESKTOP_REWORDED = [
  'errors.engine_failed',
  'errors.no_executable',
  'errors.retail_incomplete',
  'game.noExecutable',
  'game.pickExecutable',
  'gameSettings.reloadNote',
  'settings.alertsHint',
];

describe('key set', () => {
  it('the catalogue holds 1009 distinct keys in 75 groups', () => {
    const groups = new Set(listed.map((k) => k.slice(0, Math.max(k.lastIndexOf('.'), 0))));
    expect(groups.size).toBe(75);
    expect(listed).toHaveLength(1009);
    expect(new Set(listed).size).toBe(1009);
  });

  it('English holds exactly the Chinese keys', () => {
    expect([...desktop.en.keys()].sort()).toEqual([...listed].sort());
  });

  it('both files hold the same keys, the rewordings included', () => {
    const zh = [...leaves(zhCN as Messages).keys()].sort();
    expect([...leaves(en as Messages).keys()].sort()).toEqual(zh);
  });

  it.each(Object.keys(locales) as (keyof typeof locales)[])(
    'the %s desktop rewordings are the seven listed, each rewording a text the page has',
    (code) => {
      expect([...leaves(locales[code].desk).keys()].sort()).toEqual(DESKTOP_REWORDED);
      const main = leaves(locales[code].main);
      for (const key of DESKTOP_REWORDED) {
        expect(main.has(key), key).toBe(true);
        expect(main.get(key), key).not.toEqual(desktop[code].get(key));
      }
    },
  );
});

describe('texts', () => {
  it('every text is a non-blank string; the speeds list has seven', () => {
    for (const tree of Object.values(desktop)) {
      for (const [key, text] of tree) {
        for (const s of [text].flat()) expect(s.trim(), key).not.toBe('');
      }
      expect(tree.get('speeds')).toHaveLength(7);
    }
  });

  it('placeholders match between the locales, in the main and the desktop texts', () => {
    const mainZh = leaves(locales['zh-CN'].main);
    for (const [key, text] of leaves(locales.en.main)) {
      expect(placeholders(mainZh.get(key) ?? ''), key).toEqual(placeholders(text));
    }
    for (const [key, text] of desktop.en) {
      expect(placeholders(desktop['zh-CN'].get(key) ?? ''), key).toEqual(placeholders(text));
    }
  });

  it('a counted English text has a singular and a plural form with the same placeholders; Chinese has one form', () => {
    const counted = [...desktop.en].filter(([, text]) => typeof text === 'string' && text.includes('|'));
    expect(counted.map(([key]) => key)).toEqual(
      expect.arrayContaining(['library.total', 'library.playsShort', 'desk.play.otherBuildNote']),
    );
    for (const [key, text] of counted) {
      const forms = (text as string).split('|');
      expect(forms, key).toHaveLength(2);
      for (const form of forms) {
        expect(form.trim(), key).not.toBe('');
        expect(placeholders(form), key).toEqual(placeholders(text));
      }
    }
    for (const [key, text] of desktop['zh-CN']) expect([text].flat().join(''), key).not.toContain('|');
  });

  it('Chinese texts are written in Chinese, apart from language-neutral ones', () => {
    const neutral = [
      'activity.roomMeta',
      'app.title',
      'auth.emailPh',
      'desk.library.droppedFailed',
      'friends.newMessage',
      'home.f1v',
      'home.f3v',
      'nav.github',
      'quick.v1',
      'quick.v2',
      'room.coopEnemiesValue',
    ];
    const latinOnly = [...desktop['zh-CN']]
      .filter(([, text]) => [text].flat().some((s) => !/[\u4e00-\u9fff]/.test(s)))
      .map(([key]) => key)
      .sort();
    expect(latinOnly).toEqual(neutral);
  });
});

// Texts fixed word for word; the desktop shell's version where it rewords one.
const FIXED: [key: string, en: string, zh?: string][] = [
  ['errors.invalid_credentials', 'Wrong username/email or password'],
  ['errors.session_replaced', 'This account is in use in another window or device; choose "Use here" first'],
  ['errors.use_room_create', 'Use "Create room" to open a room'],
  ['errors.engine_failed', 'The game stopped unexpectedly'],
  ['errors.no_executable', "Couldn't find the game engine. Reinstall the client"],
  [
    'errors.retail_incomplete',
    "The game folder is missing files, so this game was cancelled. Choose a complete Yuri's Revenge folder in settings",
  ],
  ['errors.map_too_large', 'Map files are limited to 8 MiB'],
  ['errors.request_failed', 'Request failed'],
  ['game.noExecutable', "Couldn't find the game engine. Reinstall the client"],
  ['game.pickExecutable', 'Choose engine'],
  ['game.incompleteFolder', "The game folder is incomplete: {file} is missing — choose a complete Yuri's Revenge install folder"],
  ['game.readyCount', '{n} of {total} done'],
  ['game.resourcesReady', 'Ready · {n} files · {s}'],
  ['gameSettings.reloadNote', 'Takes effect when the next game starts.'],
  ['settings.alertsHint', 'Alerts for a found match, a game starting or an invite, even with the window in the background.'],
  ['connection.reconnecting', 'Connection lost, reconnecting…'],
  ['connection.useHere', 'Use here'],
  ['notFound.title', 'Page not found'],
  ['notFound.hint', 'The link may be out of date, or the page has moved.'],
  ['nav.lobby', 'Lobby'],
  ['nav.stats', 'My stats'],
  ['auth.usernameHint', '1–24 letters, digits, _ or -; unique regardless of case'],
  ['auth.sent', 'If that email is registered, a reset link is on its way. It is valid for 30 minutes.'],
  ['room.meta', 'Map: {map} · Mode: {mode} · Host: {host}'],
  ['room.slotCount', '{open} open · {closed} closed'],
  ['room.closedDeclined', 'A player did not accept, so this match was cancelled. You can search again.'],
  ['room.spectatorHint', 'Pick “Sit here” on an open row to play again'],
  ['room.ai', 'AI ({d})'],
  ['library.uploadDone', '“{name}” uploaded'],
  ['library.scopes.player', 'Player maps'],
  ['library.sorts.plays', 'Most played'],
  ['stats.unknown', 'Unscored'],
  ['stats.aborted', 'Not started'],
  ['stats.draws', 'D'],
  ['stats.playtimeValue', '{h}h {m}m'],
  ['countries.britain', 'Great Britain'],
  ['colors.sky', 'Sky blue'],
  ['gameModes.9', 'Team Alliance'],
  ['mapTags.duel', 'Land Rush'],
  ['theaters.NEWURBAN', 'New urban'],
  ['options.allies_allowed', 'Alliances allowed'],
  ['gameSettings.items.originalShape', 'Keep the original 4:3 shape'],
  ['gameSettings.groups.audio', 'Sound'],
  ['gameSettings.detail.1', 'Medium'],
  ['presence.room', 'In a room'],
  ['abort.start_timeout', 'a player did not connect in time'],
  ['desk.play.record', 'Rank {rank} · {w}W {l}L · {r}'],
  ['desk.close.title', 'Stay online after closing?', '关闭窗口后继续在线？'],
  ['desk.close.tray', 'Move to tray', '收到托盘'],
  ['desk.crash.back', 'OK', '知道了'],
  ['desk.game.elapsed', 'In game {t}', '对局进行中 {t}'],
  ['desk.status.inRoom', 'In room: {name} · Back', '在房间中：{name} · 返回'],
  ['desk.status.updateReady', 'Version {v} ready · Restart to update', '新版本 {v} 已就绪 · 重启更新'],
  ['desk.tray.search', 'Find a {queue} match', '开始匹配 {queue}'],
  ['desk.update.readyTitle', 'Version {v} is ready', '新版本 {v} 已下载好'],
  ['desk.update.solo', 'Play campaigns and LAN for now', '先玩单人战役和局域网'],
  ['desk.settings.autostart', 'Start with this computer (in the tray)', '开机时启动（在托盘中运行）'],
  ['desk.quit.inGameAction', 'End game and quit', '结束并退出'],
];

describe('fixed texts', () => {
  it.each(FIXED)('%s', (key, english, chinese) => {
    expect(desktop.en.get(key)).toBe(english);
    if (chinese !== undefined) expect(desktop['zh-CN'].get(key)).toBe(chinese);
  });

  it('the main catalogue keeps its own wording of the rewritten texts', () => {
    const main = leaves(locales.en.main);
    expect(main.get('errors.engine_failed')).toBe('The game engine stopped with an error; this game was cancelled');
    expect(main.get('errors.no_executable')).toBe('Select the game executable first');
    expect(main.get('game.noExecutable')).toBe('Choose the kestrel executable first');
    expect(main.get('game.pickExecutable')).toBe('Choose executable');
  });

  it('game speeds, fastest first', () => {
    expect(desktop.en.get('speeds')).toEqual(['Extreme', 'Faster', 'Fast', 'Moderate', 'Slow', 'Slower', 'Slowest']);
  });
});
