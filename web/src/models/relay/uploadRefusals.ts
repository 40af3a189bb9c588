// Why the native side refused a participant's upload, as the host reads it.
// The native side answers with a fixed text for each kind of refusal (the
// constants of src/relay/relay.h and src/platform/confined_files.h), the
// kinds that carry a detail followed by it: each kind is worded here, and a
// system's own text after a write's kind is worded as every file error is.

import { fileErrorText } from '../fileErrors';
import { translate, type TextKey } from '../i18n';

// Kinds that are the whole text.
const WHOLE: Record<string, TextKey> = {
  'Missing fileName': 'uploadRefusal.missingName',
  'Missing content': 'uploadRefusal.missingContent',
  'This device paired with remote edits disabled, so it cannot upload files.': 'uploadRefusal.notAllowed',
  'upload target path must be relative to the workspace': 'uploadRefusal.targetNotRelative',
  'upload target path may not contain control characters': 'uploadRefusal.targetControl',
  "upload target path may not contain '..'": 'uploadRefusal.targetDots',
  'file is too large to upload (>64 MB)': 'uploadRefusal.tooLarge',
  'upload path leads outside the workspace': 'uploadRefusal.outside',
  // A remote write's own ends.
  'Failed to write file: cannot create the file': 'uploadRefusal.cannotCreate',
  'Failed to write file: the transfer was cut short': 'uploadRefusal.cutShort',
  'Failed to write file: no free name': 'uploadRefusal.noFreeName',
};

// Kinds followed by a detail: the name in question, or the system's text.
const LEADING: [string, TextKey, 'name' | 'reason' | 'none'][] = [
  ['No relay session for client ', 'uploadRefusal.unknownDevice', 'none'],
  ['invalid upload file name: ', 'uploadRefusal.badName', 'name'],
  ['uploads may not go into or create hidden entries: ', 'uploadRefusal.hidden', 'name'],
  ['upload path leads through a link: ', 'uploadRefusal.link', 'name'],
  ['Failed to decode base64: ', 'uploadRefusal.badContent', 'none'],
  ['Failed to create dir: ', 'uploadRefusal.folder', 'reason'],
  ['Failed to write file: ', 'uploadRefusal.write', 'reason'],
];

/** The native refusal `text` of an upload in the interface's language; a text of no known kind is worded as a file error. */
export function uploadRefusalText(text: string): string {
  const whole = WHOLE[text];
  if (whole) return translate(whole);
  for (const [kind, key, detail] of LEADING) {
    if (!text.startsWith(kind)) continue;
    const rest = text.slice(kind.length);
    if (detail === 'name') return translate(key, { name: rest });
    if (detail === 'reason') return translate(key, { reason: fileErrorText(rest) });
    return translate(key);
  }
  return fileErrorText(text);
}
