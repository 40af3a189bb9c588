// The content file the agent writes (deck.json / poster.json), the
// refine delta (deck.delta.json / poster.delta.json), their strict parsers,
// the merge, the serialisation in a fixed key order and the slot patch of
// in-place editing. Pure data: no file access, no documents.

import type { ProjectKindKey } from './style';

export type SpecError =
  | { kind: 'malformed'; message: string }
  | { kind: 'invalidStyle'; message: string }
  | { kind: 'duplicateId'; id: string }
  | { kind: 'unknownType'; id: string; type: string }
  | { kind: 'missingSlot'; id: string; type: string; slot: string }
  | { kind: 'invalidOverrideKey'; key: string }
  | { kind: 'invalidOverrideValue'; key: string; reason: string }
  | { kind: 'unknownOverride'; name: string };

export type Result<T> = { ok: true; value: T } | { ok: false; error: SpecError };

export interface Column {
  heading?: string;
  body: string;
}

/** One slide or block: `type`, `id` and its slots, in the serialised key order. */
export interface SpecItem {
  type: string;
  id: string;
  [slot: string]: unknown;
}

export interface ProjectSpec {
  style: string;
  items: SpecItem[];
  theme?: Record<string, string>;
}

export type DeltaOp =
  | { op: 'replace'; item: SpecItem }
  | { op: 'add'; item: SpecItem; after?: string }
  | { op: 'remove'; id: string }
  | { op: 'reorder'; order: string[] }
  | { op: 'set-tokens'; tokens: Record<string, string> }
  | { op: 'clear-tokens'; names: string[] };

export interface RefineDelta {
  style?: string;
  ops: DeltaOp[];
}

type SlotKind = 'text' | 'optional' | 'list' | 'column';
type TypeRule = readonly (readonly [string, SlotKind])[];

// Slots of each type in serialised order; required ones are checked in this order.
const DECK_TYPES: Readonly<Record<string, TypeRule>> = {
  'cover-title': [['kicker', 'optional'], ['title', 'text'], ['subtitle', 'optional']],
  'section-divider': [['kicker', 'optional'], ['figure', 'optional'], ['title', 'text']],
  'bulleted-list': [['kicker', 'optional'], ['title', 'text'], ['bullets', 'list']],
  'two-column': [['kicker', 'optional'], ['title', 'text'], ['left', 'column'], ['right', 'column']],
  'big-number-stat': [['kicker', 'optional'], ['value', 'text'], ['prefix', 'optional'], ['suffix', 'optional'], ['label', 'optional']],
  quote: [['quote', 'text'], ['attribution', 'optional']],
  freeform: [['body', 'text']],
};

const POSTER_TYPES: Readonly<Record<string, TypeRule>> = {
  headline: [['kicker', 'optional'], ['text', 'text']],
  subhead: [['text', 'text']],
  body: [['text', 'text']],
  'bulleted-list': [['heading', 'optional'], ['bullets', 'list']],
  stat: [['value', 'text'], ['prefix', 'optional'], ['suffix', 'optional'], ['label', 'optional']],
  quote: [['quote', 'text'], ['attribution', 'optional']],
  freeform: [['body', 'text']],
};

interface KindWords {
  listKey: 'slides' | 'blocks';
  item: 'slide' | 'block';
  Item: 'Slide' | 'Block';
  opField: 'entry' | 'block';
  opArticle: 'an' | 'a';
  types: Readonly<Record<string, TypeRule>>;
}

const WORDS: Readonly<Record<ProjectKindKey, KindWords>> = {
  slides: { listKey: 'slides', item: 'slide', Item: 'Slide', opField: 'entry', opArticle: 'an', types: DECK_TYPES },
  poster: { listKey: 'blocks', item: 'block', Item: 'Block', opField: 'block', opArticle: 'a', types: POSTER_TYPES },
};

export function itemTypes(kind: ProjectKindKey): string[] {
  return Object.keys(WORDS[kind].types);
}

const fail = (error: SpecError): { ok: false; error: SpecError } => ({ ok: false, error });
const malformed = (message: string) => fail({ kind: 'malformed', message });

const isObject = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const nonEmptyString = (v: unknown): v is string => typeof v === 'string' && v !== '';
const stringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');

/** "<kind>", plus " — <message>" for the kinds that carry one. */
export function formatSpecError(e: SpecError): string {
  // The report names the kind; only the kinds that carry a message add it.
  return 'message' in e ? `${e.kind} — ${e.message}` : e.kind;
}

const TOKEN_NAME = /^--[A-Za-z0-9-]+$/;
const DISALLOWED = /;|\{|\}|\/\*|\*\/|<\/style/i;
const DISALLOWED_REASON = 'value contains a disallowed sequence (; { } /* */ </style) or is empty';

/** The token rules of the theme map; null when the pair is acceptable. */
export function checkToken(name: string, value: unknown): SpecError | null {
  if (!TOKEN_NAME.test(name)) return { kind: 'invalidOverrideKey', key: name };
  if (typeof value !== 'string') return { kind: 'invalidOverrideValue', key: name, reason: 'value must be a string' };
  if (value === '' || DISALLOWED.test(value)) return { kind: 'invalidOverrideValue', key: name, reason: DISALLOWED_REASON };
  return null;
}

function parseTokens(raw: Record<string, unknown>): Result<Record<string, string>> {
  const out: Record<string, string> = {};
  for (const [name, value] of Object.entries(raw)) {
    const err = checkToken(name, value);
    if (err) return fail(err);
    out[name] = value as string;
  }
  return { ok: true, value: out };
}

/** The per-type check of one item whose id and type are already known to be strings. */
function checkItem(words: KindWords, raw: Record<string, unknown>, id: string, type: string): Result<SpecItem> {
  const rule = words.types[type];
  if (!rule) return fail({ kind: 'unknownType', id, type });
  const item: SpecItem = { type, id };
  for (const [slot, kind] of rule) {
    const v = raw[slot];
    if (kind === 'optional') {
      if (typeof v === 'string') item[slot] = v;
    } else if (kind === 'text') {
      if (typeof v !== 'string') return fail({ kind: 'missingSlot', id, type, slot });
      item[slot] = v;
    } else if (kind === 'list') {
      if (!stringList(v) || v.length === 0) return fail({ kind: 'missingSlot', id, type, slot });
      item[slot] = [...v];
    } else {
      if (!isObject(v) || typeof v.body !== 'string') return fail({ kind: 'missingSlot', id, type, slot: `${slot}.body` });
      const col: Column = typeof v.heading === 'string' ? { heading: v.heading, body: v.body } : { body: v.body };
      item[slot] = col;
    }
  }
  return { ok: true, value: item };
}

function parseObject(text: string): Result<Record<string, unknown>> {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch (err) {
    return malformed(`Invalid JSON: ${err instanceof Error ? err.message : String(err)}`);
  }
  if (!isObject(raw)) return malformed('Top-level value must be an object');
  return { ok: true, value: raw };
}

const STYLE_MESSAGE = 'style must be a non-empty string';

export function parseSpec(kind: ProjectKindKey, text: string): Result<ProjectSpec> {
  const w = WORDS[kind];
  const top = parseObject(text);
  if (!top.ok) return top;
  const raw = top.value;
  if (!nonEmptyString(raw.style)) return fail({ kind: 'invalidStyle', message: STYLE_MESSAGE });
  const list = raw[w.listKey];
  if (!Array.isArray(list)) return malformed(`${w.listKey} must be an array`);
  const items: SpecItem[] = [];
  const seen = new Set<string>();
  for (const entry of list) {
    if (!isObject(entry)) return malformed(`Each ${w.item} must be an object`);
    if (!nonEmptyString(entry.id)) return malformed(`Each ${w.item} must have a non-empty string id`);
    if (seen.has(entry.id)) return fail({ kind: 'duplicateId', id: entry.id });
    seen.add(entry.id);
    if (typeof entry.type !== 'string') return malformed(`${w.Item} "${entry.id}" must have a string type`);
    const item = checkItem(w, entry, entry.id, entry.type);
    if (!item.ok) return item;
    items.push(item.value);
  }
  const spec: ProjectSpec = { style: raw.style, items };
  if (raw.theme !== undefined) {
    if (!isObject(raw.theme)) return malformed('theme must be an object');
    const theme = parseTokens(raw.theme);
    if (!theme.ok) return theme;
    if (Object.keys(theme.value).length > 0) spec.theme = theme.value;
  }
  return { ok: true, value: spec };
}

function parseOp(w: KindWords, raw: unknown, i: number): Result<DeltaOp> {
  const at = `ops[${i}]`;
  if (!isObject(raw)) return malformed(`${at} must be an object`);
  if (typeof raw.op !== 'string') return malformed(`${at} must have a string "op" field`);
  switch (raw.op) {
    case 'replace':
    case 'add': {
      const x = raw.op;
      const entry = raw[w.opField];
      if (!isObject(entry)) return malformed(`${at}: ${x} requires ${w.opArticle} "${w.opField}" object`);
      if (!nonEmptyString(entry.id)) return malformed(`${at}: ${x} ${w.opField} must have a non-empty string id`);
      if (typeof entry.type !== 'string') return malformed(`${at}: ${x} ${w.opField} must have a string type`);
      const item = checkItem(w, entry, entry.id, entry.type);
      if (!item.ok) return item;
      if (x === 'replace') return { ok: true, value: { op: 'replace', item: item.value } };
      return { ok: true, value: typeof raw.after === 'string' ? { op: 'add', item: item.value, after: raw.after } : { op: 'add', item: item.value } };
    }
    case 'remove':
      if (!nonEmptyString(raw.id)) return malformed(`${at}: remove requires a non-empty string "id"`);
      return { ok: true, value: { op: 'remove', id: raw.id } };
    case 'reorder':
      if (!Array.isArray(raw.order)) return malformed(`${at}: reorder requires an "order" array`);
      if (!stringList(raw.order)) return malformed(`${at}: reorder "order" must be an array of strings`);
      return { ok: true, value: { op: 'reorder', order: [...raw.order] } };
    case 'set-tokens': {
      if (!isObject(raw.tokens)) return malformed(`${at}: set-tokens requires a "tokens" object`);
      const tokens = parseTokens(raw.tokens);
      if (!tokens.ok) return tokens;
      return { ok: true, value: { op: 'set-tokens', tokens: tokens.value } };
    }
    case 'clear-tokens':
      if (!Array.isArray(raw.names)) return malformed(`${at}: clear-tokens requires a "names" array`);
      if (!raw.names.every(nonEmptyString)) return malformed(`${at}: clear-tokens "names" must be an array of non-empty strings`);
      return { ok: true, value: { op: 'clear-tokens', names: [...(raw.names as string[])] } };
    default:
      return malformed(`${at}: unknown op "${raw.op}"`);
  }
}

export function parseDelta(kind: ProjectKindKey, text: string): Result<RefineDelta> {
  const w = WORDS[kind];
  const top = parseObject(text);
  if (!top.ok) return top;
  const raw = top.value;
  if (raw.style !== undefined && !nonEmptyString(raw.style)) return fail({ kind: 'invalidStyle', message: STYLE_MESSAGE });
  if (!Array.isArray(raw.ops)) return malformed('ops must be an array');
  const ops: DeltaOp[] = [];
  for (let i = 0; i < raw.ops.length; i++) {
    const op = parseOp(w, raw.ops[i], i);
    if (!op.ok) return op;
    ops.push(op.value);
  }
  return { ok: true, value: raw.style !== undefined ? { style: raw.style as string, ops } : { ops } };
}

/** Applies every operation or none: the first failure returns its error and the input stays as it was. */
export function applyDelta(kind: ProjectKindKey, spec: ProjectSpec, delta: RefineDelta): Result<ProjectSpec> {
  const noun = WORDS[kind].item;
  let items = [...spec.items];
  let theme: Record<string, string> | undefined = spec.theme ? { ...spec.theme } : undefined;
  const find = (id: string) => items.findIndex((it) => it.id === id);
  for (let i = 0; i < delta.ops.length; i++) {
    const op = delta.ops[i]!;
    const at = `ops[${i}]`;
    switch (op.op) {
      case 'replace': {
        const p = find(op.item.id);
        if (p < 0) return malformed(`${at}: replace target id "${op.item.id}" not found in spec`);
        items[p] = op.item;
        break;
      }
      case 'add': {
        if (find(op.item.id) >= 0) return fail({ kind: 'duplicateId', id: op.item.id });
        if (op.after === undefined) {
          items.push(op.item);
          break;
        }
        const p = find(op.after);
        if (p < 0) return malformed(`${at}: add "after" id "${op.after}" not found in spec`);
        items.splice(p + 1, 0, op.item);
        break;
      }
      case 'remove': {
        const p = find(op.id);
        if (p < 0) return malformed(`${at}: remove target id "${op.id}" not found in spec`);
        items.splice(p, 1);
        break;
      }
      case 'reorder': {
        if (op.order.length !== items.length) {
          return malformed(`${at}: reorder "order" length (${op.order.length}) does not match ${noun} count (${items.length})`);
        }
        if (new Set(op.order).size !== op.order.length) return malformed(`${at}: reorder "order" contains duplicate ids`);
        const unknown = op.order.find((id) => find(id) < 0);
        if (unknown !== undefined) return malformed(`${at}: reorder "order" contains unknown id "${unknown}"`);
        const listed = new Set(op.order);
        const missing = items.find((it) => !listed.has(it.id));
        if (missing) return malformed(`${at}: reorder "order" is missing id "${missing.id}"`);
        items = op.order.map((id) => items[find(id)]!);
        break;
      }
      case 'set-tokens':
        theme = { ...(theme ?? {}), ...op.tokens };
        break;
      case 'clear-tokens':
        for (const name of op.names) {
          if (!theme || !Object.prototype.hasOwnProperty.call(theme, name)) return fail({ kind: 'unknownOverride', name });
          delete theme[name];
        }
        break;
    }
  }
  const out: ProjectSpec = { style: delta.style ?? spec.style, items };
  if (theme && Object.keys(theme).length > 0) out.theme = theme;
  return { ok: true, value: out };
}

function orderedItem(w: KindWords, item: SpecItem): Record<string, unknown> {
  const out: Record<string, unknown> = { type: item.type, id: item.id };
  for (const [slot, kind] of w.types[item.type] ?? []) {
    const v = item[slot];
    if (v === undefined) continue;
    if (kind === 'column') {
      const c = v as Column;
      out[slot] = c.heading !== undefined ? { heading: c.heading, body: c.body } : { body: c.body };
    } else out[slot] = v;
  }
  return out;
}

/** Two-space JSON without a trailing newline, in the fixed key order. */
export function serializeSpec(kind: ProjectKindKey, spec: ProjectSpec): string {
  const w = WORDS[kind];
  const out: Record<string, unknown> = { style: spec.style, [w.listKey]: spec.items.map((it) => orderedItem(w, it)) };
  if (spec.theme && Object.keys(spec.theme).length > 0) {
    const sorted: Record<string, string> = {};
    for (const k of Object.keys(spec.theme).sort()) sorted[k] = spec.theme[k]!;
    out.theme = sorted;
  }
  return JSON.stringify(out, null, 2);
}

// Slot → the item types whose text may be edited in place.
const PATCHABLE: Readonly<Record<ProjectKindKey, Readonly<Record<string, readonly string[]>>>> = {
  slides: {
    title: ['cover-title', 'section-divider', 'bulleted-list', 'two-column'],
    subtitle: ['cover-title'],
    kicker: ['cover-title', 'section-divider', 'bulleted-list', 'two-column', 'big-number-stat'],
    quote: ['quote'],
    attribution: ['quote'],
    label: ['big-number-stat'],
    'left-heading': ['two-column'],
    'left-body': ['two-column'],
    'right-heading': ['two-column'],
    'right-body': ['two-column'],
    bullets: ['bulleted-list'],
  },
  poster: {
    kicker: ['headline'],
    text: ['headline', 'subhead', 'body'],
    heading: ['bulleted-list'],
    quote: ['quote'],
    attribution: ['quote'],
    label: ['stat'],
    bullets: ['bulleted-list'],
  },
};

/** A new description with one text slot changed; the same object when the edit does not apply. */
export function patchSlot(kind: ProjectKindKey, spec: ProjectSpec, id: string, slot: string, value: unknown): ProjectSpec {
  const p = spec.items.findIndex((it) => it.id === id);
  if (p < 0) return spec;
  const item = spec.items[p]!;
  const types = Object.prototype.hasOwnProperty.call(PATCHABLE[kind], slot) ? PATCHABLE[kind][slot]! : null;
  if (!types || !types.includes(item.type)) return spec;
  let next: SpecItem;
  if (slot === 'bullets') {
    if (!stringList(value) || value.length === 0) return spec;
    next = { ...item, bullets: [...value] };
  } else {
    if (typeof value !== 'string') return spec;
    const column = /^(left|right)-(heading|body)$/.exec(slot);
    if (column) {
      const side = column[1]!;
      const field = column[2]!;
      next = { ...item, [side]: { ...(item[side] as Column), [field]: value } };
    } else next = { ...item, [slot]: value };
  }
  const items = [...spec.items];
  items[p] = next;
  return { ...spec, items };
}
