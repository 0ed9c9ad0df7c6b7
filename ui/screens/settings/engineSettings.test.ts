import { describe, expect, it } from 'vitest';
import {
  bytesToText,
  changedValues,
  defaults,
  mergeSettingsText,
  readSettingsText,
  textToBytes,
} from './engineSettings';

describe('reading the engine settings', () => {
  it.each([
    ['no file gives every default', '', {}],
    ['Zoom 2 reads as 200', '[KEST]\nZoom=2\n', { zoom: 200 }],
    ['Zoom 1.5 reads as 150', '[KEST]\nZoom=1.5\n', { zoom: 150 }],
    ['a zoom not in the list falls back', '[KEST]\nZoom=175\n', { zoom: 0 }],
    ['SoundVolume 1.5 is clamped to 1', '[Audio]\nSoundVolume=1.5\n', { soundVolume: 1 }],
    ['a negative volume is clamped to 0', '[Audio]\nVoiceVolume=-0.3\n', { voiceVolume: 0 }],
    ['ScrollRate 9 is clamped to 6', '[Options]\nScrollRate=9\n', { scrollRate: 6 }],
    ['a range is truncated', '[KEST]\nShiftQueueCount=7.9\n', { shiftQueueCount: 7 }],
    ['a range below its minimum', '[KEST]\nShiftQueueCount=0\n', { shiftQueueCount: 1 }],
    ['FullScreen True is on', '[KEST]\nFullScreen=True\n', { fullScreen: true }],
    ['switch words by first letter', '[Options]\nToolTips=no\nAutoScroll=0\n[Audio]\nIsScoreRepeat=1\n', { tooltips: false, autoScroll: false, scoreRepeat: true }],
    ['an unreadable switch falls back', '[Audio]\nInGameMusic=maybe\n', { inGameMusic: true }],
    ['a number with trailing text', '[Options]\nDetailLevel=1abc\n', { detail: 1 }],
    ['a value with no number falls back', '[Options]\nDetailLevel=high\n', { detail: 2 }],
    ['an empty value falls back', '[KEST]\nSidebar=\n', { sidebar: 100 }],
    ['sections and keys ignore case and spacing', '  [ kest ]  \n  sidebar  =  150  ; wide\n', { sidebar: 150 }],
    ['a trailing comment is not the value', '[KEST]\nFullScreen=yes;no\n', { fullScreen: true }],
    ['a commented key is not read', '[KEST]\n; Sidebar=200\n', { sidebar: 100 }],
    ['a key in another section is not read', '[Options]\nSidebar=200\n', { sidebar: 100 }],
    ['the last duplicate wins, across repeated sections', '[KEST]\nSidebar=150\n[Options]\n[KEST]\nSidebar=200\n', { sidebar: 200 }],
    ['CRLF lines', '[Audio]\r\nScoreVolume=0.25\r\n', { scoreVolume: 0.25 }],
  ])('%s', (_name, text, expected) => {
    expect(readSettingsText(text)).toEqual({ ...defaults(), ...expected });
  });
});

const FILE = [
  '; written by the engine',
  '[KEST]',
  'Zoom = 2   ; per cent / 100',
  'SomethingNew=  keep me  ',
  '',
  '[Audio]',
  '  SoundVolume\t= 0.700000 ; old',
  'MysteryKnob=3',
  'soundvolume=0.1',
  '',
  '[Options]',
  'ScrollRate=3',
  '',
].join('\n');

describe('merging changed settings into the file', () => {
  it.each([
    [
      'rewrites only the changed line, keeping its key spelling and everything else',
      '[Audio]\n; volume\nsoundVOLUME = 0.7\nOther=1\n',
      { soundVolume: 0.5 },
      '[Audio]\n; volume\nsoundVOLUME =0.500000\nOther=1\n',
    ],
    [
      'drops later duplicates of the key in the section',
      FILE,
      { soundVolume: 0.5 },
      FILE.replace('  SoundVolume\t= 0.700000 ; old', '  SoundVolume\t=0.500000').replace('soundvolume=0.1\n', ''),
    ],
    [
      'adds a missing key after the last non-blank line of its section',
      FILE,
      { sidebar: 150 },
      FILE.replace('SomethingNew=  keep me  \n', 'SomethingNew=  keep me  \nSidebar=150\n'),
    ],
    [
      'adds a key to an empty section right after its header',
      '[Options]\n\n[KEST]\nZoom=0\n',
      { detail: 0 },
      '[Options]\nDetailLevel=0\n\n[KEST]\nZoom=0\n',
    ],
    [
      'appends a missing section after the trimmed end',
      '[KEST]\nZoom=0\n\n\n',
      { tooltips: false },
      '[KEST]\nZoom=0\n\n[Options]\nToolTips=no\n',
    ],
    ['starts an empty file with the section', '', { fullScreen: true }, '[KEST]\nFullScreen=yes\n'],
    [
      'keeps CRLF for every line, new ones too',
      '[KEST]\r\nZoom=0\r\nOdd   =  spacing ;x\r\n',
      { zoom: 300, inGameMusic: false },
      '[KEST]\r\nZoom=300\r\nOdd   =  spacing ;x\r\n\r\n[Audio]\r\nInGameMusic=no\r\n',
    ],
    [
      'writes several settings in table order',
      '',
      { showHidden: true, fullScreen: true, scrollRate: 0 },
      '[KEST]\nFullScreen=yes\n\n[Options]\nScrollRate=0\nShowHidden=yes\n',
    ],
    [
      'rewrites the key in the first of repeated sections and drops it from the later one',
      '[KEST]\nSidebar=150\n[Options]\nX=1\n[KEST]\nSidebar=200\nY=2\n',
      { sidebar: 100 },
      '[KEST]\nSidebar=100\n[Options]\nX=1\n[KEST]\nY=2\n',
    ],
    ['no changes leave the text as it is', FILE, {}, FILE],
  ])('%s', (_name, text, changed, expected) => {
    expect(mergeSettingsText(text, changed)).toBe(expected);
  });

  it('what it writes reads back as the edited values', () => {
    const edited = { ...readSettingsText(FILE), zoom: 400, soundVolume: 0.25, shiftQueue: true, shiftQueueCount: 30 };
    const merged = mergeSettingsText(FILE, changedValues(readSettingsText(FILE), edited));
    expect(readSettingsText(merged)).toEqual(edited);
    expect(merged).toContain('MysteryKnob=3');
    expect(merged).toContain('SomethingNew=  keep me  ');
  });
});

describe('bytes', () => {
  it('every byte value survives a trip through the text', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(Array.from(textToBytes(bytesToText(all)))).toEqual(Array.from(all));
  });

  it('a GBK comment survives a merge untouched', () => {
    // "; 中文" in GBK, then a key the merge changes.
    const head = [0x3b, 0x20, 0xd6, 0xd0, 0xce, 0xc4, 0x0d, 0x0a];
    const body = Array.from('[KEST]\r\nZoom=0\r\n', (c) => c.charCodeAt(0));
    const out = textToBytes(mergeSettingsText(bytesToText([...head, ...body]), { zoom: 200 }));
    expect(Array.from(out.slice(0, head.length))).toEqual(head);
    expect(bytesToText(out.slice(head.length))).toBe('[KEST]\r\nZoom=200\r\n');
  });
});

describe('changed values', () => {
  it('holds only the settings that differ from what was loaded', () => {
    const loaded = defaults();
    expect(changedValues(loaded, { ...loaded })).toEqual({});
    expect(changedValues(loaded, { ...loaded, zoom: 150, tooltips: false })).toEqual({ zoom: 150, tooltips: false });
  });
});
