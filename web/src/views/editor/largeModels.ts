// The code editor's own large-file mode, from the size at which a file opens
// as plain text. Such a model is never tokenised and is shown line for line:
// no wrapping projection of every line is built when it is shown, which was
// most of the opening's time at 5 MB. The editor's public options have the
// switch (`largeFileOptimizations`, on by default) but not the size, 20 MB.

import { editor } from 'monaco-editor/editor/editor.api';
import { PieceTreeTextBufferBuilder } from 'monaco-editor/editor/common/model/pieceTreeTextBuffer/pieceTreeTextBufferBuilder';
import { TextModel } from 'monaco-editor/editor/common/model/textModel';
import { PLAIN_TEXT_CHARS } from '../../models/largeText';

export function applyLargeModelSize(): void {
  // The editor's test is "more than", ours "from".
  TextModel.LARGE_FILE_SIZE_THRESHOLD = PLAIN_TEXT_CHARS - 1;
}

/**
 * A model's text taken in part by part as the file is read: each part's lines
 * are found when it comes, so the model is made at the end without a scan of
 * the whole text in one step (at 16 MB that scan alone held the page for
 * longer than a frame may take). The model is the one the whole text makes.
 */
export class TextParts {
  private readonly builder = new PieceTreeTextBufferBuilder();

  add(part: string): void {
    this.builder.acceptChunk(part);
  }

  /** The model of all the parts; the builder is spent. */
  model(language: string): editor.ITextModel {
    return editor.createModel(this.builder.finish() as string, language);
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
