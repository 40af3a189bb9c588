// The native file commands answer with the system's own texts (the file
// system's "(os error N)" messages, the remote tools' lines, a few fixed texts
// of the file module, and a kind for each way the SSH client itself fails),
// all in English. The user reads them in the interface's language: the known
// ones are worded here, anything else stays as it came.

import { errorText } from '../base/ipc';
import { translate, type TextKey } from './i18n';

const BY_ERRNO: Record<number, TextKey> = {
  1: 'fileError.permission',
  2: 'fileError.notFound',
  13: 'fileError.permission',
  17: 'fileError.exists',
  18: 'fileError.otherDisk',
  20: 'fileError.notFolder',
  21: 'fileError.isFolder',
  28: 'fileError.diskFull',
  30: 'fileError.readOnlyDisk',
  36: 'fileError.nameTooLong',
  39: 'fileError.folderNotEmpty',
  40: 'fileError.linkLoop',
};

const EXACT: Record<string, TextKey> = {
  'stream did not contain valid UTF-8': 'fileError.notUtf8',
  'destination already exists': 'fileError.exists',
  'already exists': 'fileError.exists',
  'file is too large to open in the editor (>64 MB)': 'fileError.tooLargeToEdit',
  'file is too large to preview (>64 MB)': 'fileError.tooLargeToPreview',
  'file is too large to import (>64 MB)': 'fileError.tooLargeToImport',
  'file is too large to upload (>64 MB)': 'fileError.tooLargeToUpload',
  'write incomplete: the file was left unchanged': 'fileError.writeIncomplete',
  'the file changed on disk since it was read': 'fileError.changedOnDisk',
  'the folder this file was in no longer exists': 'fileError.folderGone',
  'not a regular file': 'fileError.notRegular',
  'not enough free space for the copy': 'fileError.noRoom',
  'a path cannot have ".." as a component': 'fileTree.nameHasDots',
  'a name cannot be empty or "."': 'fileTree.nameHasDots',
};

// The endings remote tools put after their own "tool: path: " prefix.
const REMOTE_ENDINGS: [RegExp, TextKey][] = [
  [/: No such file or directory$/, 'fileError.notFound'],
  [/: Permission denied$/, 'fileError.permission'],
  [/: (?:File exists|already exists)$/, 'fileError.exists'],
  [/: Is a directory$/, 'fileError.isFolder'],
  [/: Not a directory$/, 'fileError.notFolder'],
  [/: No space left on device$/, 'fileError.diskFull'],
  [/: Read-only file system$/, 'fileError.readOnlyDisk'],
  [/: Directory not empty$/, 'fileError.folderNotEmpty'],
  [/: File name too long$/, 'fileError.nameTooLong'],
];

// The SSH client's own failures: the native side names the kind first, then
// ": " and ssh's own line (kept for the logs, not shown).
const SSH_KINDS: [string, TextKey][] = [
  ['the connection to the SSH host was lost', 'remoteError.lost'],
  ['the SSH host could not be reached', 'remoteError.unreachable'],
  ['the SSH host refused the login', 'remoteError.loginRefused'],
  ["the SSH host's key is not the one on record", 'remoteError.hostKeyChanged'],
];

/** The save's refusal when the disk no longer holds what the editor read. */
export const FILE_CHANGED_ON_DISK = 'the file changed on disk since it was read';

export function isFileChangedOnDisk(err: unknown): boolean {
  return errorText(err).trim() === FILE_CHANGED_ON_DISK;
}

/** A file command's failure as the user reads it. */
export function fileErrorText(err: unknown): string {
  const text = errorText(err).trim();
  const exact = EXACT[text];
  if (exact) return translate(exact);
  for (const [kind, key] of SSH_KINDS) if (text === kind || text.startsWith(`${kind}: `)) return translate(key);
  const errno = /\(os error (\d+)\)$/.exec(text);
  if (errno) {
    const key = BY_ERRNO[Number(errno[1])];
    if (key) return translate(key);
  }
  const notDir = /^not a directory: (.*)$/s.exec(text);
  if (notDir) return translate('fileError.notFolderAt', { path: notDir[1]! });
  const into = /^cannot copy a folder into itself: /.exec(text);
  if (into) return translate('fileTree.moveIntoItself');
  for (const [re, key] of REMOTE_ENDINGS) if (re.test(text)) return translate(key);
  return text;
}
