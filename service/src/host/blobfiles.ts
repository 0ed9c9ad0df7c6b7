// The module's "blob:" gateway as files in the service's data folder: map files, their pictures,
// replays and upload parts. The module's worker thread reads and writes them itself (a remote
// call there waits on its own disk work, not on the event loop), and a download by ticket is
// streamed from the file.
//
// A file's name is its key in base64url (no "/", no "." to climb with): a name this host makes,
// never a path from a request.
// Files are opened without following links, and written under a name of their own first, then
// renamed over the old one, so that a reader sees a whole file or none.
import { randomUUID } from "node:crypto";
import {
  closeSync,
  constants,
  fdatasyncSync,
  fstatSync,
  lstatSync,
  mkdirSync,
  openSync,
  readdirSync,
  readSync,
  renameSync,
  unlinkSync,
  writeSync,
} from "node:fs";
import { open, type FileHandle } from "node:fs/promises";
import { join } from "node:path";

const READ = constants.O_RDONLY | constants.O_NOFOLLOW;
const CREATE = constants.O_WRONLY | constants.O_CREAT | constants.O_EXCL | constants.O_NOFOLLOW;
const COPY_BYTES = 1 << 20;
const WRITING = ".w-";
const KEY_MAX = 180;

const codeOf = (err: unknown): unknown => (err as { code?: unknown } | null)?.code;

// The bytes the module's gateway calls need (src/host/blobs.ts), from files or the old table.
export interface BlobBytes {
  put(key: string, data: Buffer): void;
  size(key: string): number | undefined;
  get(key: string, offset?: number, length?: number): Buffer | undefined;
  compose(key: string, parts: string[]): boolean;
  delete(key: string): void;
}

export class BlobFiles implements BlobBytes {
  constructor(readonly dir: string) {
    mkdirSync(dir, { recursive: true, mode: 0o700 });
    // A link planted in the folder's place is not followed.
    if (!lstatSync(dir).isDirectory()) throw new Error(`${dir} is not a folder`);
  }

  // Files a write that never finished left behind (the service stopped meanwhile).
  dropUnfinished(): void {
    for (const name of readdirSync(this.dir)) if (name.startsWith(WRITING)) unlinkSync(join(this.dir, name));
  }

  path(key: string): string {
    // Within a file name's 255 bytes once encoded.
    if (key.length === 0 || key.length > KEY_MAX) throw new Error("a blob key of an unusable length");
    return join(this.dir, Buffer.from(key, "utf8").toString("base64url"));
  }

  // Every key that has a file.
  keys(): string[] {
    const names = readdirSync(this.dir).filter((n) => !n.startsWith(WRITING));
    return names.map((n) => Buffer.from(n, "base64url").toString("utf8")).sort();
  }

  // Writes that never finished, by their temporary names.
  unfinished(): string[] {
    return readdirSync(this.dir).filter((n) => n.startsWith(WRITING));
  }

  // A regular file's descriptor; undefined when there is none (a link is none).
  private openKey(key: string): number | undefined {
    let fd: number;
    try {
      fd = openSync(this.path(key), READ);
    } catch (err) {
      if (codeOf(err) === "ENOENT" || codeOf(err) === "ELOOP") return undefined;
      throw err;
    }
    if (fstatSync(fd).isFile()) return fd;
    closeSync(fd);
    return undefined;
  }

  // Writes a new file through `fill`, then puts it in the key's place.
  private replace(key: string, fill: (fd: number) => void): void {
    const temp = join(this.dir, WRITING + randomUUID());
    const fd = openSync(temp, CREATE, 0o600);
    try {
      fill(fd);
      // On disk before it is named: a map record never points at a file a crash emptied.
      fdatasyncSync(fd);
    } catch (err) {
      closeSync(fd);
      unlinkSync(temp);
      throw err;
    }
    closeSync(fd);
    renameSync(temp, this.path(key));
  }

  put(key: string, data: Buffer): void {
    this.replace(key, (fd) => {
      for (let at = 0; at < data.length; ) at += writeSync(fd, data, at, data.length - at);
    });
  }

  size(key: string): number | undefined {
    const fd = this.openKey(key);
    if (fd === undefined) return undefined;
    try {
      return fstatSync(fd).size;
    } finally {
      closeSync(fd);
    }
  }

  get(key: string, offset = 0, length?: number): Buffer | undefined {
    const fd = this.openKey(key);
    if (fd === undefined) return undefined;
    try {
      const size = fstatSync(fd).size;
      const from = Math.min(offset, size);
      const out = Buffer.allocUnsafe(Math.min(length ?? size, size - from));
      for (let at = 0; at < out.length; ) {
        const n = readSync(fd, out, at, out.length - at, from + at);
        if (n === 0) return out.subarray(0, at); // shortened meanwhile
        at += n;
      }
      return out;
    } finally {
      closeSync(fd);
    }
  }

  // The parts, in order, as one file under the key; false when a part is missing.
  compose(key: string, parts: string[]): boolean {
    const fds: number[] = [];
    try {
      for (const p of parts) {
        const fd = this.openKey(p);
        if (fd === undefined) return false;
        fds.push(fd);
      }
      const buf = Buffer.allocUnsafe(COPY_BYTES);
      this.replace(key, (out) => {
        for (const fd of fds) {
          for (let n; (n = readSync(fd, buf, 0, buf.length, null)) > 0; ) {
            for (let at = 0; at < n; ) at += writeSync(out, buf, at, n - at);
          }
        }
      });
      return true;
    } finally {
      for (const fd of fds) closeSync(fd);
    }
  }

  delete(key: string): void {
    try {
      unlinkSync(this.path(key));
    } catch (err) {
      if (codeOf(err) !== "ENOENT") throw err;
    }
  }

  // The file for streaming off the event loop, with its size; undefined when missing.
  async openStream(key: string): Promise<{ file: FileHandle; size: number } | undefined> {
    let file: FileHandle;
    try {
      file = await open(this.path(key), READ);
    } catch (err) {
      if (codeOf(err) === "ENOENT" || codeOf(err) === "ELOOP") return undefined;
      throw err;
    }
    const stat = await file.stat();
    if (stat.isFile()) return { file, size: stat.size };
    await file.close();
    return undefined;
  }
}
