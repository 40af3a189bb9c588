// The code editor's own large-file mode, from the size at which a file opens
// as plain text. Such a model is never tokenised and is shown line for line:
// no wrapping projection of every line is built when it is shown, which was
// most of the opening's time at 5 MB. The editor's public options have the
// switch (`largeFileOptimizations`, on by default) but not the size, 20 MB.

import { TextModel } from 'monaco-editor/editor/common/model/textModel';
import { PLAIN_TEXT_CHARS } from '../../models/largeText';

export function applyLargeModelSize(): void {
  // The editor's test is "more than", ours "from".
  TextModel.LARGE_FILE_SIZE_THRESHOLD = PLAIN_TEXT_CHARS - 1;
}
