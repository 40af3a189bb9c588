// The code editor's own large-file mode, from the size at which a file opens
// as plain text. Such a model is never tokenised and is shown line for line:
// no wrapping projection of every line is built when it is shown, which was
// most of the opening's time at 5 MB. The editor's public options have the
// switch (`largeFileOptimizations`, on by default) but not the size, 20 MB.

import { editor } from 'monaco-editor/editor/editor.api';
import { PieceTreeTextBufferBuilder } from 'monaco-editor/editor/common/model/pieceTreeTextBuffer/pieceTreeTextBufferBuilder';
import { TextModel } from 'monaco-editor/editor/common/model/textModel';
import { StringBuffer } from 'monaco-editor/editor/common/model/pieceTreeTextBuffer/pieceTreeBase';
import { PLAIN_TEXT_CHARS } from '../../models/largeText';
import { nextTask } from '../../base/tasks';
import { scanChunk, type ChunkScan, type ScanAnswer, type ScanRequest } from './lineScan';

export function applyLargeModelSize(): void {
  // The editor's test is "more than", ours "from".
  TextModel.LARGE_FILE_SIZE_THRESHOLD = PLAIN_TEXT_CHARS - 1;
}

/** Scans a chunk as the editor's text builder would; answers may come in any order. */
export type ChunkScanner = (chunk: string) => Promise<ChunkScan>;

/** The builder's own state: its chunks, and the counts and flags of all it was given. */
type BuilderInternals = Omit<ChunkScan, 'lineStarts'> & {
  chunks: StringBuffer[];
  _acceptChunk2?: (chunk: string) => void;
};

const NO_LINE_STARTS = new Uint32Array(0);

let makeWorker: (() => Worker) | null = null;
let scanner: ChunkScanner | null = null;

/** Where the scanning worker comes from (the page's bundle gives it); without one, chunks are scanned here. */
export function setScanWorker(make: () => Worker): void {
  makeWorker = make;
}

const scanHere: ChunkScanner = (chunk) => Promise.resolve(scanChunk(chunk));

/**
 * Two workers for the page, made when the first large file is read and kept:
 * one alone scanned more slowly than a file's parts come.
 */
const SCAN_WORKERS = 2;

function sharedScanner(): ChunkScanner {
  if (scanner) return scanner;
  const workers: Worker[] = [];
  try {
    for (let i = 0; makeWorker && i < SCAN_WORKERS; i++) workers.push(makeWorker());
  } catch {
    for (const w of workers) w.terminate();
    workers.length = 0;
  }
  return (scanner = workers.length > 0 ? workerScanner(workers) : scanHere);
}

/**
 * Chunks scanned on workers, taking turns. Should one fail, what they still
 * owe and what is asked after is scanned on the page: the file still opens.
 */
export function workerScanner(workers: Worker[]): ChunkScanner {
  const owed = new Map<number, { chunk: string; resolve: (s: ChunkScan) => void }>();
  let next = 0;
  let failed = false;
  const fail = () => {
    if (failed) return;
    failed = true;
    for (const w of workers) w.terminate();
    for (const { chunk, resolve } of owed.values()) resolve(scanChunk(chunk));
    owed.clear();
  };
  for (const worker of workers) {
    worker.onmessage = (e: MessageEvent<ScanAnswer>) => {
      const waiting = owed.get(e.data.id);
      owed.delete(e.data.id);
      waiting?.resolve(e.data.scan);
    };
    worker.onerror = fail;
    worker.onmessageerror = fail;
  }
  return (chunk) => {
    if (failed) return scanHere(chunk);
    return new Promise<ChunkScan>((resolve) => {
      const id = next++;
      owed.set(id, { chunk, resolve });
      try {
        workers[id % workers.length]!.postMessage({ id, chunk } satisfies ScanRequest);
      } catch {
        fail();
      }
    });
  };
}

/**
 * A model's text taken in part by part as the file is read: each part's lines
 * are found when it comes, on a worker, so the model is made at the end
 * without a scan of the whole text in one step (at 16 MB that scan alone held
 * the page for longer than a frame may take; the scans of a 5 MB file's parts
 * as they came took some 70 ms of the page's time while it was read). The
 * editor's own builder takes the parts (its line ends split between parts,
 * its byte order mark); only its scan of each chunk is done elsewhere, and
 * what it finds is put in before the model is made. The model is the one the
 * whole text makes.
 */
export class TextParts {
  private readonly builder = new PieceTreeTextBufferBuilder();
  private readonly chunks: { chunk: string; piece: StringBuffer; scanned: boolean }[] = [];

  constructor(scan: ChunkScanner = sharedScanner()) {
    const b = this.builder as unknown as BuilderInternals;
    // The chunk takes its place at once: the builder looks at how many it has.
    b._acceptChunk2 = (chunk: string) => {
      const entry = { chunk, piece: new StringBuffer(chunk, NO_LINE_STARTS), scanned: false };
      b.chunks.push(entry.piece);
      this.chunks.push(entry);
      void scan(chunk).then((found) => this.put(entry, found));
    };
  }

  add(part: string): void {
    this.builder.acceptChunk(part);
  }

  /**
   * The model of all the parts; the builder is spent. What the workers still
   * owe then is scanned here as well, from the last chunk back, a chunk a
   * task, and whichever scan of a chunk ends first is taken: a worker just
   * started scans more slowly than the page, which has nothing else to do.
   */
  async model(language: string): Promise<editor.ITextModel> {
    for (let i = this.chunks.length - 1; i >= 0; i--) {
      const entry = this.chunks[i]!;
      if (entry.scanned) continue;
      await new Promise<void>((resolve) => nextTask(resolve));
      if (!entry.scanned) this.put(entry, scanChunk(entry.chunk));
    }
    // What the builder does last (a chunk for an empty text, a line end held
    // back at the end) it does itself.
    delete (this.builder as unknown as BuilderInternals)._acceptChunk2;
    return editor.createModel(this.builder.finish() as string, language);
  }

  private put(entry: { piece: StringBuffer; scanned: boolean }, found: ChunkScan): void {
    if (entry.scanned) return;
    entry.scanned = true;
    const b = this.builder as unknown as BuilderInternals;
    entry.piece.lineStarts = found.lineStarts;
    b.cr += found.cr;
    b.lf += found.lf;
    b.crlf += found.crlf;
    if (!found.isBasicASCII) {
      b.isBasicASCII = false;
      b.containsRTL ||= found.containsRTL;
      b.containsUnusualLineTerminators ||= found.containsUnusualLineTerminators;
    }
  }
}

/**
 * Readies a model for the editor's large mode, in which it is plain text:
 * without bracket pair colours. Plain text colours no brackets, yet drawing
 * the colours parses the whole text for brackets first (up to 5 M
 * characters), which held the frame that first showed a 5 MB file. The
 * editor's options, once changed, give every model the shared model options
 * again, so the colours are put off again whenever they come back on.
 * Matching a bracket, which the large mode has off too, would still parse on
 * demand.
 */
export function asLargeModel(model: editor.ITextModel): editor.ITextModel {
  const off = { bracketColorizationOptions: { enabled: false, independentColorPoolPerBracketType: false } };
  model.updateOptions(off);
  // Gone with the model.
  model.onDidChangeOptions(() => {
    if (model.getOptions().bracketPairColorizationOptions.enabled) model.updateOptions(off);
  });
  return model;
}
