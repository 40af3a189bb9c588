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

/** The kinds of failure of the SSH client itself, as the native side names them. */
export const SSH_FAILURES = {
  lost: 'the connection to the SSH host was lost',
  timedOut: 'the SSH host did not answer in time',
  unreachable: 'the SSH host could not be reached',
  loginRefused: 'the SSH host refused the login',
  hostKeyChanged: "the SSH host's key is not the one on record",
} as const;

export type SshFailure = keyof typeof SSH_FAILURES;

// How each kind is worded; ssh's own line after it is kept for the logs.
const SSH_FAILURE_TEXTS: Record<SshFailure, TextKey> = {
  lost: 'remoteError.lost',
  timedOut: 'target.timedOut',
  unreachable: 'remoteError.unreachable',
  loginRefused: 'remoteError.loginRefused',
  hostKeyChanged: 'remoteError.hostKeyChanged',
};

/**
 * The kind of SSH failure a native error text begins with ("{kind}" or
 * "{kind}: {ssh's line}"), and ssh's line; null for any other text.
 */
export function sshFailureOf(text: string): { kind: SshFailure; line: string } | null {
  for (const [kind, said] of Object.entries(SSH_FAILURES) as [SshFailure, string][]) {
    if (text === said) return { kind, line: '' };
    if (text.startsWith(`${said}: `)) return { kind, line: text.slice(said.length + 2).trim() };
  }
  return null;
}

/** The text key that words a kind of SSH failure. */
export function sshFailureText(kind: SshFailure): TextKey {
  return SSH_FAILURE_TEXTS[kind];
}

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
  const ssh = sshFailureOf(text);
  if (ssh) return translate(sshFailureText(ssh.kind));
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
