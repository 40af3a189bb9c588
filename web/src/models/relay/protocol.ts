// The relay's wire vocabulary and the small pure pieces around it: pairing
// codes, stored pairing settings, back-off delays, grants, connection ages.

import { loadJson, loadString, saveJson, saveString } from '../../base/storage';

/** One text message of the relay: a JSON object. */
export interface RelayFrame {
  type: string;
  data?: unknown;
  timestamp?: number;
  _targetClientId?: string;
  _clientId?: string;
}

/** A frame's member as an object; anything else reads as an empty one. */
export function asObject(value: unknown): Record<string, unknown> {
  return value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
}

export const KEEPALIVE_MS = 25_000;
export const SILENCE_LIMIT_MS = 60_000;
export const BACKOFF_BASE_MS = 1_000;
export const BACKOFF_CAP_MS = 30_000;
export const PERMISSION_WAIT_MS = 300_000;
export const ADDIN_WAIT_MS = 30_000;
/**
 * The largest frame the host reads, in characters. A larger one is dropped
 * before it is parsed: parsing it would hold the window, whoever sent it. An
 * upload therefore carries at most about 12 MiB of file in its one frame.
 */
export const RELAY_FRAME_LIMIT = 16 * 1024 * 1024;
/**
 * What a frame may hold in all, besides its size. The parser's time goes with
 * what it builds more than with the text: an object member costs most (100,000
 * of them in a 1.4 MB frame hold the window for tens of milliseconds), then
 * every string and every value (millions of array elements fit in 16 MiB). A
 * frame with more is dropped unread too. Frames of the protocol hold a few
 * hundred members; an Office read of 100,000 cells is about 200,000 tokens.
 */
export const RELAY_FRAME_MEMBERS = 20_000;
export const RELAY_FRAME_TOKENS = 400_000;

/** What JSON text holds: members (the colons outside strings) and tokens (strings and separators). */
export interface FrameCounts {
  members: number;
  tokens: number;
}

/**
 * Counts what JSON text holds without parsing it, and stops once either count
 * is past its limit, so the count itself stays short. Text that is no JSON
 * gives some count; the parser refuses it afterwards anyway.
 */
export function countFrame(text: string, maxMembers: number, maxTokens: number): FrameCounts {
  const n: FrameCounts = { members: 0, tokens: 0 };
  let colon = text.indexOf(':');
  let comma = text.indexOf(',');
  let quote = text.indexOf('"');
  while (n.members <= maxMembers && n.tokens <= maxTokens) {
    const sep = colon < 0 ? comma : comma < 0 ? colon : Math.min(colon, comma);
    if (quote >= 0 && (sep < 0 || quote < sep)) {
      // A string comes first: go past its end, with the separators inside it.
      let end = text.indexOf('"', quote + 1);
      while (end > 0 && escaped(text, end)) end = text.indexOf('"', end + 1);
      if (end < 0) break;
      n.tokens++;
      quote = text.indexOf('"', end + 1);
      if (colon >= 0 && colon < end) colon = text.indexOf(':', end + 1);
      if (comma >= 0 && comma < end) comma = text.indexOf(',', end + 1);
      continue;
    }
    if (sep < 0) break;
    n.tokens++;
    if (sep === colon) {
      n.members++;
      colon = text.indexOf(':', sep + 1);
    } else {
      comma = text.indexOf(',', sep + 1);
    }
  }
  return n;
}

/** What an oversized frame says of itself: who sent it and, for an upload, which file. */
export interface FrameHead {
  type?: string;
  clientId?: string;
  fileName?: string;
  /** The length of the upload's `content` text. */
  contentChars?: number;
}

/** Steps a frame's head may take to read; an upload frame takes a few dozen. */
export const FRAME_HEAD_STEPS = 10_000;
// Longer member texts are not decoded: no name the panel shows is that long.
const HEAD_TEXT_READ = 4096;

interface HeadLevel {
  object: boolean;
  /** The member of the level above that holds this one. */
  under: string | undefined;
  key: string | undefined;
  expectingKey: boolean;
  awaitingValue: boolean;
  fileName?: string;
  contentChars?: number;
}

/**
 * Reads the top-level `type` and `_clientId` of a frame too large to parse,
 * and its `data`'s `fileName` and `content` length, as JSON.parse would take
 * them (a repeated member counts by its last value). Each step jumps to the
 * next structural character and a text member's end is one search, so a long
 * file's content costs about what one look through it costs; the
 * frame's head is given only when the whole frame was walked within `steps`
 * and ended where its top object ends, since a later member could override.
 */
export function readFrameHead(text: string, steps = FRAME_HEAD_STEPS): FrameHead | null {
  const head: FrameHead = {};
  const stack: HeadLevel[] = [];
  let data: { fileName?: string; contentChars?: number } | undefined;
  const decode = (open: number, close: number) => {
    if (close - open > HEAD_TEXT_READ) return undefined;
    const body = text.slice(open + 1, close);
    // Without an escape the text between the quotes is the member's value.
    if (!body.includes('\\')) return body;
    try {
      return JSON.parse(text.slice(open, close + 1)) as string;
    } catch {
      return undefined;
    }
  };
  // The value of the member named on top of the stack: a text (its quotes' places), or null for any other value.
  const member = (level: HeadLevel, str: [number, number] | null) => {
    level.awaitingValue = false;
    const key = level.key;
    if (stack.length === 1) {
      if (key === 'type') head.type = str ? decode(...str) : undefined;
      else if (key === '_clientId') head.clientId = str ? decode(...str) : undefined;
      else if (key === 'data') data = undefined;
    } else if (stack.length === 2 && level.under === 'data') {
      if (key === 'fileName') level.fileName = str ? decode(...str) : undefined;
      else if (key === 'content') level.contentChars = str ? str[1] - str[0] - 1 : undefined;
    }
  };
  let budget = steps;
  let pos = 0;
  while (budget-- > 0) {
    STRUCTURAL.lastIndex = pos;
    const found = STRUCTURAL.exec(text);
    if (!found) return null;
    const i = found.index;
    const c = found[0];
    const level = stack[stack.length - 1];
    if (!level && c !== '{') return null;
    pos = i + 1;
    if (c === '"') {
      let close = text.indexOf('"', pos);
      while (close > 0 && escaped(text, close) && budget-- > 0) close = text.indexOf('"', close + 1);
      if (close < 0 || budget < 0) return null;
      pos = close + 1;
      if (level!.expectingKey) {
        level!.key = decode(i, close);
        level!.expectingKey = false;
      } else if (level!.awaitingValue) {
        member(level!, [i, close]);
      }
    } else if (c === '{' || c === '[') {
      if (level?.awaitingValue) member(level, null);
      stack.push({ object: c === '{', under: level?.object ? level.key : undefined, key: undefined, expectingKey: c === '{', awaitingValue: false });
    } else if (c === ':') {
      level!.awaitingValue = level!.object;
    } else {
      if (level!.awaitingValue) member(level!, null);
      if (c === ',') {
        level!.expectingKey = level!.object;
        continue;
      }
      stack.pop();
      // The last `data` member that is an object gives the upload's file.
      if (stack.length === 1 && level!.object && level!.under === 'data') data = { fileName: level!.fileName, contentChars: level!.contentChars };
      if (stack.length > 0) continue;
      if (data?.fileName !== undefined) head.fileName = data.fileName;
      if (data?.contentChars !== undefined) head.contentChars = data.contentChars;
      return head;
    }
  }
  return null;
}

// The next structural character; text members are passed with one search for their end quote.
const STRUCTURAL = /["{}[\]:,]/g;

// Whether the quote at `at` is escaped (an odd run of backslashes before it).
function escaped(text: string, at: number): boolean {
  let slashes = 0;
  while (text.charCodeAt(at - 1 - slashes) === 92) slashes++;
  return slashes % 2 === 1;
}

/** The longest device name kept. */
export const NAME_LIMIT = 80;

// Control, format (bidi, zero-width, joiners) and separator characters other than the plain space.
const HIDDEN_IN_NAMES = /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu;

/** A device's name as the host shows it: no control, bidi or zero-width characters, blanks collapsed. */
// How much of a name sent is looked at: a device may send megabytes, and the
// page's thread would spend its time cleaning what is cut off anyway.
const NAME_READ = NAME_LIMIT * 8;

export function cleanDeviceName(raw: string): string {
  return raw.slice(0, NAME_READ).replace(HIDDEN_IN_NAMES, '').replace(/\s+/gu, ' ').trim().slice(0, NAME_LIMIT).trim();
}

/** `name`, or `name (2)`, `name (3)`… when another device already shows it. */
export function distinctName(name: string, taken: Iterable<string>): string {
  const used = new Set([...taken].map((n) => n.toLocaleLowerCase()));
  if (!used.has(name.toLocaleLowerCase())) return name;
  for (let n = 2; ; n++) {
    const candidate = `${name} (${n})`;
    if (!used.has(candidate.toLocaleLowerCase())) return candidate;
  }
}

export const CLOSE_STOPPING = { code: 1000, reason: 'Client stopping' } as const;
export const CLOSE_HOST_EXISTS = 4002;
export const CLOSE_REFUSED = 4004;

const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
export const CODE_LENGTH = 6;

/** Six characters from the unambiguous alphabet, from the cryptographic source. */
export function generatePairingCode(
  random: (bytes: Uint8Array<ArrayBuffer>) => void = (b) => crypto.getRandomValues(b),
): string {
  const bytes = new Uint8Array(CODE_LENGTH);
  random(bytes);
  let code = '';
  // 256 is a multiple of 32, so the modulo keeps every character equally likely.
  for (const b of bytes) code += CODE_ALPHABET[b % CODE_ALPHABET.length];
  return code;
}

const codeKey = (workspace: string) => `pairing_code:${workspace}`;

export function loadPairingCode(workspace: string): string | null {
  const stored = loadString(codeKey(workspace));
  return stored && stored.length > 0 ? stored : null;
}

export function savePairingCode(workspace: string, code: string): void {
  saveString(codeKey(workspace), code);
}

/** Delay of back-off step n: half the capped doubling, plus up to as much again at random. */
export function backoffDelay(attempt: number, random: number): number {
  const d = Math.min(BACKOFF_CAP_MS, BACKOFF_BASE_MS * 2 ** attempt);
  return d / 2 + random * (d / 2);
}

// Pairing settings of every workspace, one stored map.

export interface PairingSettings {
  enabled: boolean;
  allowEdits: boolean;
}

const SETTINGS_KEY = 'kelvra.pairing';

function settingsMap(): Record<string, unknown> {
  const stored = loadJson<unknown>(SETTINGS_KEY, {});
  return stored && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
}

/** A workspace nobody has paired yet stays closed: pairing starts off. */
export function loadPairingSettings(workspace: string): PairingSettings {
  const map = settingsMap();
  const entry = Object.prototype.hasOwnProperty.call(map, workspace) ? map[workspace] : undefined;
  if (!entry || typeof entry !== 'object') return { enabled: false, allowEdits: false };
  const e = entry as { enabled?: unknown; allowEdits?: unknown };
  return { enabled: e.enabled === true, allowEdits: !!e.allowEdits };
}

export function savePairingSettings(workspace: string, settings: PairingSettings): void {
  const map = settingsMap();
  Object.defineProperty(map, workspace, {
    value: { enabled: settings.enabled, allowEdits: settings.allowEdits },
    enumerable: true,
    writable: true,
    configurable: true,
  });
  saveJson(SETTINGS_KEY, map);
}

// Tool modes and the ceiling the host grants each participant.

export type ToolMode = 'read-only' | 'approve' | 'trust-all';
export const TOOL_MODES: readonly ToolMode[] = ['read-only', 'approve', 'trust-all'];

export function isToolMode(value: unknown): value is ToolMode {
  return value === 'read-only' || value === 'approve' || value === 'trust-all';
}

/** The modes a participant may pick: up to its grant, and only read-only while edits are off. */
export function allowedModes(grant: ToolMode, allowRemoteEdits: boolean): ToolMode[] {
  if (!allowRemoteEdits) return ['read-only'];
  return TOOL_MODES.slice(0, TOOL_MODES.indexOf(grant) + 1);
}

/** "<s>s", "<m>m", "<h>h <m>m" since the moment, at `now`. */
export function connectedFor(since: number, now: number): string {
  const s = Math.max(0, Math.floor((now - since) / 1000));
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  return `${Math.floor(m / 60)}h ${m % 60}m`;
}
