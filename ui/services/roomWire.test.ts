import { describe, expect, it } from 'vitest';
import { decode, matchBytes } from './roomWire';

const utf8 = (text: string) => new TextEncoder().encode(text);

describe('room messages on the wire', () => {
  it.each([
    ['Chinese text', { text: '漢字，好' }],
    ['accents and an emoji', { text: 'café 🙂', n: 2 }],
    ['nothing', {}],
  ])('%s goes as UTF-8 bytes of its own buffer and reads back the same', (_case, payload) => {
    const bytes = matchBytes(payload);
    expect([...bytes]).toEqual([...utf8(JSON.stringify(payload))]);
    // nakama-js encodes the array's whole buffer.
    expect([bytes.byteOffset, bytes.buffer.byteLength]).toEqual([0, bytes.byteLength]);
    expect(decode(bytes)).toEqual(payload);
  });

  it.each([
    ['an object in bytes', utf8('{"reason":"host_left"}'), { reason: 'host_left' }],
    ['an object as text', '{"code":"room_full","op":8}', { code: 'room_full', op: 8 }],
    ['no bytes', new Uint8Array(0), {}],
    ['broken JSON', utf8('{"reason":'), {}],
    ['a bare number', '7', {}],
    ['a bare string', '"x"', {}],
    ['null', 'null', {}],
    ['bytes that are no UTF-8', new Uint8Array([0xff, 0xfe, 0x7b]), {}],
  ])('reads %s', (_case, data, payload) => {
    expect(decode(data)).toEqual(payload);
  });
});
