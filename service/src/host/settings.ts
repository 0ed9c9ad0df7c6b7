import { readFileSync } from "node:fs";
import { homedir } from "node:os";
import { join } from "node:path";
import { defaultLimits, type Limits } from "./limits.js";
import { isPlainObject } from "./validate.js";
import type { Relay, ServiceNode } from "../wire.js";

export interface PublicConfig {
  min_launcher: number;
  allowed_builds: string[];
  ranked_node: string;
  guest_enabled: boolean;
}

export interface Announcement {
  text: string;
  level: string;
  updated_at: number;
}

export interface ServiceOptions {
  nodes: { name: string; port: number }[];
  host: string;
  linked: boolean;
  db: string | null; // null keeps everything in memory
  serverKey: string;
  httpKey: string; // the runtime http key: operator calls of the module's RPCs with no user ("" = off)
  tokenSecret?: string;
  config: Partial<PublicConfig>;
  announcement: Announcement | null;
  nodesDocument?: ServiceNode[];
  relays: Relay[];
  limits: Limits;
  passwordCost: number; // log2 of scrypt's N
  env: Record<string, string>; // the server module's runtime environment (ctx.env)
  matchmakerMs: number; // how often the matchmaker forms groups
  log: (line: string) => void;
}

export const DEFAULT_SERVER_KEY = "kestrel-dev-01";
export const DEFAULT_HTTP_KEY = "kestrel-http-dev-01";
export const DEFAULT_NODE = { name: "local", port: 7350 };

export const defaultOptions = (): ServiceOptions => ({
  nodes: [DEFAULT_NODE],
  host: "127.0.0.1",
  linked: false,
  db: defaultDatabaseFile(),
  serverKey: DEFAULT_SERVER_KEY,
  httpKey: DEFAULT_HTTP_KEY,
  config: {},
  announcement: null,
  relays: [],
  limits: { ...defaultLimits },
  passwordCost: 15,
  env: {},
  matchmakerMs: 1000,
  log: (line) => console.log(line),
});

export function dataFolder(): string {
  const home = homedir();
  if (process.platform === "win32") return join(process.env.APPDATA ?? join(home, "AppData", "Roaming"), "kestrel-service");
  if (process.platform === "darwin") return join(home, "Library", "Application Support", "kestrel-service");
  return join(process.env.XDG_DATA_HOME || join(home, ".local", "share"), "kestrel-service");
}

export const defaultDatabaseFile = (): string => join(dataFolder(), "kestrel.sqlite");

export const nodeNameForm = /^[a-z0-9][a-z0-9-]{0,31}$/;
const nodeUrlForm = /^https?:\/\/[^/\s?#]+$/;
const serverKeyForm = /^[\x21-\x7e]{14}$/;

// Travels in query strings, so no spaces or characters that need escaping there.
const httpKeyForm = /^[A-Za-z0-9._~-]{8,128}$/;

export function checkServerKey(key: string): string {
  if (!serverKeyForm.test(key)) throw new Error("the server key must be 14 printable ASCII characters");
  return key;
}

// Reads the settings file: {"server_key", "http_key", "token_secret", "config": {...}, "announcement",
// "nodes": [...], "relays": [...], "limits": {...}}. Unknown keys are refused so typos show.
export function readSettingsFile(file: string, into: ServiceOptions): void {
  const raw: unknown = JSON.parse(readFileSync(file, "utf8"));
  if (!isPlainObject(raw)) throw new Error(`${file}: expected a JSON object`);
  for (const [key, value] of Object.entries(raw)) {
    switch (key) {
      case "server_key":
        into.serverKey = checkServerKey(String(value));
        break;
      case "http_key":
        // The key itself never goes into an error text or a log line.
        if (typeof value !== "string" || !httpKeyForm.test(value)) {
          throw new Error(`${file}: http_key must be 8 to 128 letters, digits or ._~-`);
        }
        into.httpKey = value;
        break;
      case "token_secret":
        if (typeof value !== "string" || value.length < 16) throw new Error(`${file}: token_secret needs 16+ characters`);
        into.tokenSecret = value;
        break;
      case "config":
        into.config = readConfig(file, value);
        break;
      case "announcement":
        into.announcement = readAnnouncement(file, value);
        break;
      case "nodes":
        into.nodesDocument = readNodes(file, value);
        break;
      case "env":
        if (!isPlainObject(value) || !Object.values(value).every((v) => typeof v === "string")) {
          throw new Error(`${file}: env must map names to texts`);
        }
        into.env = { ...(value as Record<string, string>) };
        break;
      case "relays":
        into.relays = readRelays(file, value);
        break;
      case "password_cost":
        if (!Number.isInteger(value) || (value as number) < 10 || (value as number) > 20) {
          throw new Error(`${file}: password_cost must be 10 to 20`);
        }
        into.passwordCost = value as number;
        break;
      case "limits":
        if (!isPlainObject(value)) throw new Error(`${file}: limits must be an object`);
        for (const [name, n] of Object.entries(value)) {
          if (!(name in defaultLimits) || !Number.isSafeInteger(n) || (n as number) <= 0) {
            throw new Error(`${file}: bad limit ${name}`);
          }
          into.limits[name as keyof Limits] = n as number;
        }
        break;
      default:
        throw new Error(`${file}: unknown setting ${key}`);
    }
  }
}

function readConfig(file: string, value: unknown): Partial<PublicConfig> {
  if (!isPlainObject(value)) throw new Error(`${file}: config must be an object`);
  const out: Partial<PublicConfig> = {};
  for (const [key, v] of Object.entries(value)) {
    if (key === "min_launcher" && Number.isSafeInteger(v)) out.min_launcher = v as number;
    else if (key === "allowed_builds" && Array.isArray(v) && v.every((b) => typeof b === "string")) out.allowed_builds = v;
    else if (key === "ranked_node" && typeof v === "string") out.ranked_node = v;
    else if (key === "guest_enabled" && typeof v === "boolean") out.guest_enabled = v;
    else throw new Error(`${file}: bad config value ${key}`);
  }
  return out;
}

function readAnnouncement(file: string, value: unknown): Announcement | null {
  if (value === null) return null;
  if (
    !isPlainObject(value) ||
    typeof value.text !== "string" ||
    typeof value.level !== "string" ||
    typeof value.updated_at !== "number"
  ) {
    throw new Error(`${file}: announcement needs text, level and updated_at`);
  }
  return { text: value.text, level: value.level, updated_at: value.updated_at };
}

function readNodes(file: string, value: unknown): ServiceNode[] {
  if (!Array.isArray(value)) throw new Error(`${file}: nodes must be a list`);
  return value.map((n) => {
    if (!isPlainObject(n) || typeof n.name !== "string" || typeof n.url !== "string" || !nodeUrlForm.test(n.url)) {
      throw new Error(`${file}: each node needs a name and a url like http://host:port`);
    }
    return n as unknown as ServiceNode;
  });
}

function readRelays(file: string, value: unknown): Relay[] {
  if (!Array.isArray(value)) throw new Error(`${file}: relays must be a list`);
  return value.map((r) => {
    if (!isPlainObject(r) || typeof r.id !== "string" || typeof r.gateway !== "string" || typeof r.region !== "string") {
      throw new Error(`${file}: each relay needs id, gateway and region`);
    }
    return { id: r.id, gateway: r.gateway, region: r.region };
  });
}
