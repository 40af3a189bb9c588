// Fake Office add-ins: participants that report an available surface and
// carry out `<surface>_command` frames on a small in-memory document,
// answering each with one `<surface>_result` record {commandId, ok, value}
// or {commandId, ok: false, error: {code, message, officeCode?}}. A few
// operations per application really work; every other tool of the lists is
// answered "invalid_op" with officeCode "NotImplemented".
//
// Test knobs on the add-in: `silent` (receive commands, never answer),
// `commands` (every command received), setAvailable(bool) (a new
// capabilities report).
import { Participant } from './participant.mjs';

const PROTOCOL_VERSION = 1;

class OfficeError extends Error {
  constructor(code, message, officeCode) {
    super(message);
    this.code = code;
    this.officeCode = officeCode;
  }
}

const unsupported = (op) => new OfficeError('invalid_op', `Unsupported operation: ${op}`, 'NotImplemented');
const invalid = (message) => new OfficeError('invalid_argument', message, 'InvalidArgument');
const notFound = (message) => new OfficeError('not_found', message, 'ItemNotFound');

// --- Excel ------------------------------------------------------------------

function columnNumber(letters) {
  let n = 0;
  for (const ch of letters.toUpperCase()) n = n * 26 + (ch.charCodeAt(0) - 64);
  return n;
}

function columnLetters(n) {
  let s = '';
  for (; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

export class ExcelDocument {
  constructor({ name = 'Book1.xlsx', sheets = { Sheet1: [] } } = {}) {
    this.name = name;
    this.sheets = new Map(); // name -> Map("row,col" -> value)
    for (const [sheet, rows] of Object.entries(sheets)) {
      const cells = new Map();
      rows.forEach((row, r) => row.forEach((v, c) => v !== null && v !== '' && cells.set(`${r + 1},${c + 1}`, v)));
      this.sheets.set(sheet, cells);
    }
    this.active = [...this.sheets.keys()][0];
    this.selection = 'A1';
  }

  // "Sheet1!A1:B5", "A1", "'My sheet'!B2" -> {sheet, r1, c1, r2, c2}
  parseRange(ref) {
    if (typeof ref !== 'string' || !ref) throw invalid('range is required');
    let sheet = this.active;
    let addr = ref;
    const bang = ref.lastIndexOf('!');
    if (bang >= 0) {
      sheet = ref.slice(0, bang).replace(/^'(.*)'$/, '$1');
      addr = ref.slice(bang + 1);
    }
    if (!this.sheets.has(sheet)) throw notFound(`No sheet named ${sheet}`);
    const m = /^([A-Za-z]+)(\d+)(?::([A-Za-z]+)(\d+))?$/.exec(addr);
    if (!m) throw invalid(`Not an A1 range: ${ref}`);
    const r1 = Number(m[2]);
    const c1 = columnNumber(m[1]);
    const r2 = m[3] ? Number(m[4]) : r1;
    const c2 = m[3] ? columnNumber(m[3]) : c1;
    return { sheet, r1: Math.min(r1, r2), c1: Math.min(c1, c2), r2: Math.max(r1, r2), c2: Math.max(c1, c2) };
  }

  address({ sheet, r1, c1, r2, c2 }) {
    const a = `${columnLetters(c1)}${r1}`;
    const b = `${columnLetters(c2)}${r2}`;
    return `${sheet}!${a === b ? a : `${a}:${b}`}`;
  }

  grid(range) {
    const cells = this.sheets.get(range.sheet);
    const rows = [];
    for (let r = range.r1; r <= range.r2; r++) {
      const row = [];
      for (let c = range.c1; c <= range.c2; c++) row.push(cells.get(`${r},${c}`) ?? '');
      rows.push(row);
    }
    return rows;
  }

  usedRange(sheet) {
    const cells = this.sheets.get(sheet);
    if (!cells.size) return null;
    const keys = [...cells.keys()].map((k) => k.split(',').map(Number));
    return {
      sheet,
      r1: Math.min(...keys.map((k) => k[0])),
      c1: Math.min(...keys.map((k) => k[1])),
      r2: Math.max(...keys.map((k) => k[0])),
      c2: Math.max(...keys.map((k) => k[1])),
    };
  }

  snapshot() {
    return new Map([...this.sheets].map(([k, v]) => [k, new Map(v)]));
  }

  restore(s) {
    this.sheets = s;
  }

  run(cmd) {
    switch (cmd.op) {
      case 'read_range': {
        const range = this.parseRange(cmd.range);
        return { address: this.address(range), values: this.grid(range) };
      }
      case 'read_used_range': {
        const sheet = cmd.sheet ?? this.active;
        if (!this.sheets.has(sheet)) throw notFound(`No sheet named ${sheet}`);
        const range = this.usedRange(sheet);
        if (!range) return { address: null, values: [] };
        return { address: this.address(range), values: this.grid(range) };
      }
      case 'set_range': {
        const range = this.parseRange(cmd.range);
        const values = cmd.values;
        const rows = range.r2 - range.r1 + 1;
        const cols = range.c2 - range.c1 + 1;
        if (!Array.isArray(values) || values.length !== rows || values.some((r) => !Array.isArray(r) || r.length !== cols)) {
          throw invalid(`values must be ${rows} row(s) of ${cols} value(s) for ${cmd.range}`);
        }
        const cells = this.sheets.get(range.sheet);
        values.forEach((row, i) =>
          row.forEach((v, j) => {
            const key = `${range.r1 + i},${range.c1 + j}`;
            if (v === null || v === '') cells.delete(key);
            else cells.set(key, v);
          }),
        );
        return { address: this.address(range), rowCount: rows, columnCount: cols };
      }
      case 'clear_range': {
        const range = this.parseRange(cmd.range);
        const cells = this.sheets.get(range.sheet);
        for (let r = range.r1; r <= range.r2; r++) for (let c = range.c1; c <= range.c2; c++) cells.delete(`${r},${c}`);
        return { address: this.address(range), applyTo: cmd.applyTo ?? 'contents' };
      }
      case 'list_sheets':
        return { sheets: [...this.sheets.keys()].map((name, position) => ({ name, position, visibility: 'Visible', protected: false })) };
      case 'get_selection': {
        const range = this.parseRange(this.selection);
        return { address: this.address(range), sheet: range.sheet, rowCount: range.r2 - range.r1 + 1, columnCount: range.c2 - range.c1 + 1 };
      }
      case 'get_workbook_info':
        return { name: this.name, path: null, activeSheet: this.active, sheets: [...this.sheets.keys()], protocolVersion: PROTOCOL_VERSION };
      default:
        throw unsupported(cmd.op);
    }
  }
}

// --- Word -------------------------------------------------------------------

export class WordDocument {
  constructor({ title = 'Document1.docx', paragraphs = [] } = {}) {
    this.title = title;
    this.paragraphs = paragraphs.map((p) => (typeof p === 'string' ? { text: p, style: 'Normal' } : { style: 'Normal', ...p }));
  }

  snapshot() {
    return this.paragraphs.map((p) => ({ ...p }));
  }

  restore(s) {
    this.paragraphs = s;
  }

  paragraph(index) {
    if (!Number.isInteger(index) || index < 0 || index >= this.paragraphs.length) throw notFound(`No paragraph ${index}`);
    return this.paragraphs[index];
  }

  run(cmd) {
    switch (cmd.op) {
      case 'read_document': {
        if ((cmd.what ?? 'text') !== 'text') throw unsupported(`read_document (${cmd.what})`);
        const text = this.paragraphs.map((p) => p.text).join('\n');
        const max = cmd.maxChars ?? 200000;
        return text.length > max ? { value: { text: text.slice(0, max) }, truncated: true } : { text };
      }
      case 'list_paragraphs': {
        const offset = cmd.offset ?? 0;
        const limit = cmd.limit ?? 500;
        return {
          total: this.paragraphs.length,
          paragraphs: this.paragraphs.slice(offset, offset + limit).map((p, i) => ({ index: offset + i, text: p.text, style: p.style, isListItem: false })),
        };
      }
      case 'read_paragraph': {
        const p = this.paragraph(cmd.index);
        return { index: cmd.index, text: p.text, style: p.style };
      }
      case 'search': {
        if (typeof cmd.query !== 'string' || !cmd.query) throw invalid('query is required');
        const matchCase = !!cmd.options?.matchCase;
        const q = matchCase ? cmd.query : cmd.query.toLowerCase();
        const matches = [];
        this.paragraphs.forEach((p, index) => {
          const text = matchCase ? p.text : p.text.toLowerCase();
          for (let at = text.indexOf(q); at >= 0; at = text.indexOf(q, at + q.length)) matches.push({ paragraph: index, offset: at, text: p.text.slice(at, at + q.length) });
        });
        return { matches: matches.slice(0, cmd.maxMatches ?? 200), total: matches.length };
      }
      case 'get_document_info':
        return {
          title: this.title,
          url: null,
          paragraphCount: this.paragraphs.length,
          tableCount: 0,
          characterCount: this.paragraphs.reduce((n, p) => n + p.text.length, 0),
          protocolVersion: PROTOCOL_VERSION,
        };
      case 'insert_paragraph': {
        if (typeof cmd.text !== 'string') throw invalid('text is required');
        const anchor = cmd.anchor ?? 'body-end';
        const p = { text: cmd.text, style: cmd.style ?? 'Normal' };
        let index;
        if (anchor === 'body-start') index = 0;
        else if (anchor === 'body-end') index = this.paragraphs.length;
        else if (anchor && typeof anchor === 'object' && Number.isInteger(anchor.paragraph)) {
          this.paragraph(anchor.paragraph);
          index = anchor.paragraph + 1;
        } else throw invalid(`Unknown anchor: ${JSON.stringify(anchor)}`);
        this.paragraphs.splice(index, 0, p);
        return { index };
      }
      case 'replace_text': {
        if (typeof cmd.query !== 'string' || !cmd.query) throw invalid('query is required');
        let replaced = 0;
        for (const p of this.paragraphs) {
          if (cmd.firstOnly && replaced) break;
          const parts = p.text.split(cmd.query);
          const n = parts.length - 1;
          if (!n) continue;
          if (cmd.firstOnly) {
            p.text = parts[0] + cmd.replacement + parts.slice(1).join(cmd.query);
            replaced = 1;
          } else {
            p.text = parts.join(cmd.replacement);
            replaced += n;
          }
        }
        return { replaced };
      }
      default:
        throw unsupported(cmd.op);
    }
  }
}

// --- PowerPoint -------------------------------------------------------------

export class PowerPointDocument {
  constructor({ title = 'Presentation1.pptx', slides = [[]] } = {}) {
    this.title = title;
    this.nextId = 256;
    this.slides = slides.map((texts) => ({ id: this.newId(), shapes: texts.map((text) => this.textBox(text)) }));
  }

  newId() {
    return String(this.nextId++);
  }

  textBox(text) {
    const id = this.newId();
    return { id, name: `TextBox ${id}`, type: 'TextBox', text };
  }

  snapshot() {
    return { nextId: this.nextId, slides: this.slides.map((s) => ({ id: s.id, shapes: s.shapes.map((sh) => ({ ...sh })) })) };
  }

  restore(s) {
    this.nextId = s.nextId;
    this.slides = s.slides;
  }

  slideIndex(ref) {
    const index = typeof ref === 'number' ? ref : this.slides.findIndex((s) => s.id === ref);
    if (!Number.isInteger(index) || index < 0 || index >= this.slides.length) throw notFound(`No slide ${JSON.stringify(ref)}`);
    return index;
  }

  run(cmd) {
    switch (cmd.op) {
      case 'get_presentation_info':
        return {
          id: 'presentation-1',
          title: this.title,
          slideCount: this.slides.length,
          slides: this.slides.map((s, index) => ({ id: s.id, index })),
          protocolVersion: PROTOCOL_VERSION,
        };
      case 'list_slides':
        return {
          slides: this.slides.slice(0, cmd.maxSlides ?? 200).map((s, index) => ({
            id: s.id,
            index,
            shapeCount: s.shapes.length,
            ...(cmd.includeText ? { text: s.shapes.map((sh) => sh.text).join('\n') } : {}),
          })),
        };
      case 'read_slide': {
        const index = this.slideIndex(cmd.slide);
        const s = this.slides[index];
        return { id: s.id, index, shapes: s.shapes.slice(0, cmd.maxShapes ?? 500) };
      }
      case 'add_slide': {
        const s = { id: this.newId(), shapes: [] };
        this.slides.push(s);
        return { id: s.id, index: this.slides.length - 1 };
      }
      case 'delete_slide': {
        const index = this.slideIndex(cmd.slide);
        const [s] = this.slides.splice(index, 1);
        return { deleted: s.id };
      }
      case 'add_text_box': {
        const s = this.slides[this.slideIndex(cmd.slide)];
        const shape = this.textBox(String(cmd.text ?? ''));
        s.shapes.push(shape);
        return { slide: s.id, shape: shape.id };
      }
      default:
        throw unsupported(cmd.op);
    }
  }
}

// --- Executing commands -------------------------------------------------------

function failure(commandId, e) {
  const error = { code: e instanceof OfficeError ? e.code : 'unknown', message: String(e.message ?? e) };
  if (e instanceof OfficeError && e.officeCode) error.officeCode = e.officeCode;
  return { commandId, ok: false, error };
}

function success(commandId, value) {
  // An operation that cut its value short hands back {value, truncated}.
  if (value && typeof value === 'object' && value.truncated === true && 'value' in value) return { commandId, ok: true, value: value.value, truncated: true };
  return { commandId, ok: true, value };
}

// One command on a document -> the result record. A batch runs its
// sub-commands in order as one step: the first failure undoes the batch,
// unless continueOnError.
export function execute(doc, command) {
  const commandId = typeof command?.commandId === 'string' ? command.commandId : '';
  try {
    if (command?.op !== 'batch') return success(commandId, doc.run(command ?? {}));
    if (!Array.isArray(command.commands)) throw invalid('commands must be a list');
    const before = doc.snapshot();
    const results = [];
    for (const sub of command.commands) {
      try {
        if (sub?.op === 'batch') throw invalid('a batch cannot hold a batch');
        const value = doc.run(sub ?? {});
        results.push({ op: sub.op, ok: true, value });
      } catch (e) {
        const { error } = failure('', e);
        results.push({ op: sub?.op, ok: false, error });
        if (!command.continueOnError) {
          doc.restore(before);
          return { commandId, ok: false, error: { ...error, message: `batch step ${results.length} (${sub?.op}) failed: ${error.message}` } };
        }
      }
    }
    return success(commandId, { results });
  } catch (e) {
    return failure(commandId, e);
  }
}

const SURFACES = {
  excel: { Doc: ExcelDocument, flag: 'excelAvailable', version: 'excelProtocolVersion' },
  word: { Doc: WordDocument, flag: 'wordAvailable', version: 'wordProtocolVersion' },
  powerpoint: { Doc: PowerPointDocument, flag: 'powerpointAvailable', version: 'powerpointProtocolVersion' },
};

export class OfficeAddin extends Participant {
  // surface: "excel", "word" or "powerpoint"; document: the document's
  // initial content (the document class's constructor options).
  constructor({ surface, document = {}, available = true, silent = false, ...rest }) {
    if (!SURFACES[surface]) throw new Error(`unknown surface ${surface}`);
    super(rest);
    this.surface = surface;
    this.doc = new SURFACES[surface].Doc(document);
    this.available = available;
    this.silent = silent;
    this.commands = [];
  }

  async afterWelcome() {
    this.reportCapabilities();
  }

  reportCapabilities() {
    const data = { surface: this.surface, excelAvailable: false, wordAvailable: false, powerpointAvailable: false };
    data[SURFACES[this.surface].flag] = this.available;
    data[SURFACES[this.surface].version] = PROTOCOL_VERSION;
    this.send('client_capabilities', data);
  }

  setAvailable(available) {
    this.available = available;
    this.reportCapabilities();
  }

  handle(frame) {
    if (frame.type !== `${this.surface}_command`) return;
    this.commands.push(frame.data);
    if (this.silent) return;
    this.send(`${this.surface}_result`, execute(this.doc, frame.data));
  }
}

export const FakeExcel = (options) => new OfficeAddin({ ...options, surface: 'excel' });
export const FakeWord = (options) => new OfficeAddin({ ...options, surface: 'word' });
export const FakePowerPoint = (options) => new OfficeAddin({ ...options, surface: 'powerpoint' });
