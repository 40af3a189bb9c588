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
