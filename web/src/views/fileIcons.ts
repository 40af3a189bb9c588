// File and folder icons chosen by file name.

import { ownValue } from '../base/lookup';

export type FileKind =
  | 'file' | 'image' | 'code' | 'markup' | 'style' | 'data' | 'doc'
  | 'config' | 'shell' | 'pdf' | 'lock' | 'audio' | 'video';

interface Glyph {
  kind: FileKind;
  color: string;
}

const NAMES: Record<string, Glyph> = {
  dockerfile: { kind: 'config', color: '#2b6cb0' },
  makefile: { kind: 'shell', color: '#3f8a2e' },
  license: { kind: 'doc', color: '#6b7280' },
  licence: { kind: 'doc', color: '#6b7280' },
  readme: { kind: 'doc', color: '#3b82c4' },
  '.env': { kind: 'config', color: '#4b7c2c' },
  '.gitignore': { kind: 'config', color: '#4b7c2c' },
  '.gitattributes': { kind: 'config', color: '#4b7c2c' },
  '.npmrc': { kind: 'config', color: '#cb171e' },
  '.editorconfig': { kind: 'config', color: '#6b7280' },
  '.prettierrc': { kind: 'config', color: '#c6538c' },
  '.eslintrc': { kind: 'config', color: '#4b32c3' },
};

const EXTENSION_GROUPS: [FileKind, string, string][] = [
  ['code', '#c9a227', 'js mjs cjs'],
  ['code', '#2b6cb0', 'ts mts cts r'],
  ['code', '#1f9bb6', 'tsx jsx'],
  ['code', '#2c6e9b', 'py'],
  ['code', '#b03060', 'rb'],
  ['code', '#7a72c8', 'php'],
  ['code', '#b5462f', 'rs'],
  ['code', '#0090a8', 'go'],
  ['code', '#c5611a', 'java kt'],
  ['code', '#e36b1e', 'swift'],
  ['code', '#5b6cc4', 'c h cpp cc hpp'],
  ['code', '#7a3ce0', 'cs'],
  ['code', '#3b6ea0', 'lua'],
  ['data', '#c9a227', 'json'],
  ['data', '#b91c1c', 'yml yaml toml'],
  ['markup', '#c43d1a', 'html htm pptx ppt'],
  ['markup', '#3b8070', 'vue'],
  ['style', '#2563cc', 'css'],
  ['style', '#c6538c', 'scss sass'],
  ['style', '#2d5d8f', 'less'],
  ['doc', '#3b82c4', 'md markdown'],
  ['doc', '#6b7280', 'txt rtf'],
  ['pdf', '#dc2626', 'pdf'],
  ['doc', '#2b579a', 'docx doc'],
  ['data', '#217346', 'xlsx xls'],
  ['image', '#7c3aed', 'png jpg jpeg gif webp ico bmp tiff tif avif'],
  ['image', '#9333c4', 'svg'],
  ['audio', '#e2682c', 'mp3 wav ogg oga flac aac m4a opus weba'],
  ['video', '#c43d8a', 'mp4 m4v webm ogv mov mkv avi'],
  ['shell', '#3f8a2e', 'sh bash zsh fish ps1 bat'],
  ['config', '#4b7c2c', 'ini conf cfg properties'],
  ['lock', '#8a929a', 'lock'],
];

export const EXTENSIONS: Record<string, Glyph> = {};
for (const [kind, color, list] of EXTENSION_GROUPS) {
  for (const ext of list.split(' ')) EXTENSIONS[ext] = { kind, color };
}

const PLAIN: Glyph = { kind: 'file', color: '#94a3b8' };
const ENV: Glyph = { kind: 'config', color: '#4b7c2c' };

/** Which glyph a file name gets. */
export function fileGlyph(name: string): Glyph {
  const lower = name.toLowerCase();
  const whole = ownValue(NAMES, lower);
  if (whole) return whole;
  if (lower.startsWith('.env')) return ENV;
  const dot = lower.lastIndexOf('.');
  if (dot >= 0 && dot < lower.length - 1) {
    const byExt = ownValue(EXTENSIONS, lower.slice(dot + 1));
    if (byExt) return byExt;
  }
  return PLAIN;
}

// 16 by 16 outlines, one per kind; the page outline is shared and each kind
// adds a mark inside it.
const PAGE = '<path d="M9.5 1.5H3.5v13h9V4.5z"/><path d="M9.5 1.5v3h3"/>';
const MARKS: Record<FileKind, string> = {
  file: '',
  image: '<circle cx="6.5" cy="8" r="1"/><path d="M4.5 12.5l2.5-2.5 1.5 1.5 2-2 1 1"/>',
  code: '<path d="M6.5 8l-1.5 1.5 1.5 1.5M9.5 8l1.5 1.5-1.5 1.5"/>',
  markup: '<path d="M6 8l-1.5 1.5L6 11M10 8l1.5 1.5L10 11M8.7 7.5l-1.4 4"/>',
  style: '<path d="M5.5 8.5h5M5.5 11h3"/><circle cx="10.5" cy="11" r=".6"/>',
  data: '<path d="M5 8h6M5 10h6M5 12h6M8 7v6"/>',
  doc: '<path d="M5 7.5h6M5 9.5h6M5 11.5h4"/>',
  config: '<circle cx="8" cy="9.5" r="1.6"/><path d="M8 6.5v1M8 11.5v1M5 9.5h1M10 9.5h1"/>',
  shell: '<path d="M5 8l2 1.5L5 11M8 11.5h3"/>',
  pdf: '<path d="M5 12V8h1.5a1 1 0 0 1 0 2H5M9 8v4M9 8h2M9 10h1.5"/>',
  lock: '<rect x="5.5" y="9" width="5" height="3.5"/><path d="M6.5 9V7.8a1.5 1.5 0 0 1 3 0V9"/>',
  audio: '<path d="M7 12V7.5l3.5-1V11"/><circle cx="6" cy="12" r="1"/><circle cx="9.5" cy="11" r="1"/>',
  video: '<rect x="4.5" y="8" width="5" height="4"/><path d="M9.5 9.5l2-1v3l-2-1"/>',
};

export function fileIcon(name: string): string {
  const { kind, color } = fileGlyph(name);
  return (
    `<svg class="file-icon file-icon--${kind}" width="16" height="16" viewBox="0 0 16 16" fill="none" ` +
    `stroke="${color}" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">` +
    `${PAGE}${MARKS[kind]}</svg>`
  );
}

export function folderIcon(open: boolean): string {
  const body = open
    ? '<path d="M1.5 13.5V3h4.5l1.5 1.5h6V7" fill="none"/><path d="M1.5 13.5L3.5 7h11l-2 6.5z" fill="none"/>'
    : '<path d="M1.5 3h4.5l1.5 1.5h7v9h-13z" fill="#f3d27a"/>';
  return (
    `<svg class="folder-icon${open ? ' folder-icon--open' : ''}" width="16" height="16" viewBox="0 0 16 16" ` +
    `stroke="#c88f1f" stroke-width="1.4" stroke-linejoin="round" aria-hidden="true">${body}</svg>`
  );
}
