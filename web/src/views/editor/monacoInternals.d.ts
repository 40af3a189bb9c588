// The code editor's own model class, reached for its large-file limits (its
// public interface has the switch, `largeFileOptimizations`, not the sizes).
declare module 'monaco-editor/editor/common/model/textModel' {
  export const TextModel: {
    /** From this many characters a model is not tokenised and its lines are shown as they are. */
    LARGE_FILE_SIZE_THRESHOLD: number;
    /** The same from this many lines. */
    LARGE_FILE_LINE_COUNT_THRESHOLD: number;
  };
}

// The builder the code editor makes every model's text with, reached to take
// a long text in part by part as it is read.
declare module 'monaco-editor/editor/common/model/pieceTreeTextBuffer/pieceTreeTextBufferBuilder' {
  export class PieceTreeTextBufferBuilder {
    /** Finds the part's line starts; a line end split between two parts is joined. */
    acceptChunk(chunk: string): void;
    /** What `createModel` takes in place of a text. */
    finish(normalizeEOL?: boolean): unknown;
  }
}

// The builder's own scan of a chunk, and the chunk it keeps, reached to scan
// a large file's chunks on a worker while the file is still read.
declare module 'monaco-editor/editor/common/model/pieceTreeTextBuffer/pieceTreeBase' {
  export function createLineStarts(
    r: number[],
    str: string,
  ): { lineStarts: Uint32Array | Uint16Array | number[]; cr: number; lf: number; crlf: number; isBasicASCII: boolean };
  export class StringBuffer {
    constructor(buffer: string, lineStarts: Uint32Array | Uint16Array | number[]);
    buffer: string;
    lineStarts: Uint32Array | Uint16Array | number[];
  }
}

declare module 'monaco-editor/base/common/strings' {
  export function containsRTL(str: string): boolean;
  export function containsUnusualLineTerminators(str: string): boolean;
}
