import { describe, expect, it } from 'vitest';
import { closedNotice, diagnosticsReport, elapsedText, headingFor, lastLines } from './frame';

describe('elapsedText', () => {
  it.each([
    [-5000, '0:00'],
    [0, '0:00'],
    [999, '0:00'],
    [61_000, '1:01'],
    [3_599_999, '59:59'],
    [3_600_000, '1:00:00'],
    [36_061_000, '10:01:01'],
  ])('%i ms → %s', (ms, text) => expect(elapsedText(ms)).toBe(text));
});

describe('headingFor', () => {
  it.each([
    [true, 'Loading relay', 'game.starting'],
    [false, 'Connecting to RELAY 1.2.3.4', 'game.connecting'],
    [false, 'Waiting at BARRIER', 'game.waiting'],
    [false, 'Players confirm', 'game.waiting'],
    [false, 'LOADING map', 'game.loading'],
    [false, 'reconnect… loading', 'game.connecting'],
    [false, 'frame 1200', 'desk.game.running'],
    [false, '', 'desk.game.running'],
  ])('spawning %s, %j → %s', (spawning, line, key) => expect(headingFor(spawning, line)).toBe(key));
});

describe('closedNotice', () => {
  it.each([
    ['left', null],
    ['', null],
    ['game_over', { key: 'room.closedOver', kind: 'info' }],
    ['kicked', { key: 'room.closedKicked', kind: 'error' }],
    ['something_new', { key: 'room.closedEmpty', kind: 'error' }],
  ])('%s', (reason, notice) => expect(closedNotice(reason)).toEqual(notice));
});

describe('diagnosticsReport', () => {
  it.each([
    ['', '', null, 'KESTREL launcher, game version unknown\nUA\n--- engine log ---'],
    ['abc', 'engine_failed', 'one\ntwo\n', 'KESTREL launcher, game version abc\nUA\nError: engine_failed\n--- engine log ---\none\ntwo'],
  ])('build %j, key %j', (build, key, log, text) => expect(diagnosticsReport(build, 'UA', key, log)).toBe(text));

  it('keeps the last lines only', () => {
    expect(lastLines('a\nb\n\nc\r\nd\n', 3)).toEqual(['b', 'c', 'd']);
  });
});
