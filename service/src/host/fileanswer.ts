// The module's answers for the file paths (src/host/mapfiles.ts), read into bytes on the thread
// that ran the call.

export interface FileAnswer {
  size: number;
  headers: Record<string, string>;
  parts: ArrayBuffer[]; // the stored parts' bytes, in order
  location?: string; // instead of parts: where the host serves the bytes from ("blob:" + key)
}

// The module's file answer: a JSON line with the byte count and the response headers, then the
// base64url text of each part on a line of its own. Read where the call ran (the worker thread),
// so that the event loop only hands the parts to the socket.
export function fileAnswer(text: string): FileAnswer {
  const nl = text.indexOf("\n");
  const head = JSON.parse(nl < 0 ? text : text.slice(0, nl)) as { size: number; headers: Record<string, string> };
  // The module hands on the gateway's X-Accel-Redirect, as nginx reads it: the bytes are not here.
  const { "X-Accel-Redirect": location, ...headers } = head.headers;
  if (location !== undefined) return { size: head.size, headers, parts: [], location };
  const parts: ArrayBuffer[] = [];
  let size = 0;
  for (let at = nl; at >= 0; ) {
    const next = text.indexOf("\n", at + 1);
    const b = Buffer.from(text.slice(at + 1, next < 0 ? undefined : next), "base64url");
    // A buffer of its own goes across threads as it is; a small one from Node's pool as a copy.
    parts.push((b.byteOffset === 0 && b.buffer.byteLength === b.length ? b.buffer : b.buffer.slice(b.byteOffset, b.byteOffset + b.length)) as ArrayBuffer);
    size += b.length;
    at = next;
  }
  if (size !== head.size) throw new Error(`a file answer of ${size} bytes where ${head.size} were announced`);
  return { size, headers: head.headers, parts };
}
