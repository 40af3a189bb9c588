// Path, name and kind rules of the workspace files as the tree, the editor and
// the viewers share them. No DOM here.

export interface FsEntry {
  name: string;
  path: string;
  is_dir: boolean;
}

/** The separator of a path: a backslash only when it has backslashes and no slash. */
export function separatorOf(path: string): string {
  return path.includes('\\') && !path.includes('/') ? '\\' : '/';
}

export function joinChild(parent: string, name: string): string {
  const sep = separatorOf(parent);
  let base = parent;
  while (base.length > 1 && (base.endsWith('/') || base.endsWith('\\'))) base = base.slice(0, -1);
  if (base === '/' || base === '\\') return base + name;
  return base + sep + name;
}

export function parentOf(path: string): string {
  const sep = separatorOf(path);
  const at = path.lastIndexOf(sep);
  if (at <= 0) return path;
  return path.slice(0, at);
}

export function lastSegment(path: string): string {
  const parts = path.split(/[\\/]/).filter((p) => p.length > 0);
  return parts.length ? parts[parts.length - 1]! : path;
}

/** Why a name typed for a new or renamed entry is refused, or null when it is fine. */
export function nameProblem(name: string): 'separator' | 'dots' | 'nul' | null {
  if (name.includes('\0')) return 'nul';
  if (name.includes('/') || name.includes('\\')) return 'separator';
  // Only ".." itself leaves the folder; dots inside a name are the user's own ("Ghi chú....md").
  if (name === '.' || name === '..') return 'dots';
  return null;
}

/** "{stem} copy{ext}", then "{stem} copy {n}{ext}" from 2, the first not taken (any case). */
export function duplicateName(name: string, isDir: boolean, taken: readonly string[]): string {
  const dot = isDir ? -1 : name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  const used = new Set(taken.map((t) => t.toLowerCase()));
  let candidate = `${stem} copy${ext}`;
  for (let n = 2; used.has(candidate.toLowerCase()); n++) candidate = `${stem} copy ${n}${ext}`;
  return candidate;
}

/** The range to select when renaming: the stem of a file, else the whole name. */
export function renameSelection(name: string, isDir: boolean): [number, number] {
  const dot = name.lastIndexOf('.');
  return !isDir && dot > 0 ? [0, dot] : [0, name.length];
}

/** True when `path` is `folder` or inside it. */
export function isInside(path: string, folder: string): boolean {
  const f = folder.replace(/[\\/]+$/, '');
  return path === f || path.startsWith(f + '/') || path.startsWith(f + '\\');
}

// Column layout ----------------------------------------------------------------

export const SIDEBAR_MIN = 160;
export const AGENT_MIN = 280;
export const MAIN_MIN = 200;
export const RESIZERS = 14;

/** The width a column may take: its own limits, the room left for the other one and the main area; the minimum wins. */
export function clampColumn(which: 'sidebar' | 'agent', want: number, available: number, other: number): number {
  const min = which === 'sidebar' ? SIDEBAR_MIN : AGENT_MIN;
  const maxShare = which === 'sidebar' ? 0.6 : 0.7;
  const max = Math.min(available * maxShare, available - other - RESIZERS - MAIN_MIN);
  return Math.round(Math.max(min, Math.min(want, max)));
}

/** The side panel's width beside a workspace (the style sheet's). */
export const SIDE_PANEL_WIDTH = 320;

/** The narrowest the columns can be laid out, each at its minimum; a hidden sidebar takes its resizer with it. */
export function columnsMinWidth(sidebarShown: boolean): number {
  return (sidebarShown ? SIDEBAR_MIN + RESIZERS / 2 : 0) + MAIN_MIN + RESIZERS / 2 + AGENT_MIN;
}

/**
 * Where the side panel goes in `room` px: beside the content while the
 * content's columns keep their minimum widths next to it, else over the
 * content as a drawer (squeezed columns would cut what they show).
 */
export function sidePanelPlacement(room: number, contentMin: number, panel = SIDE_PANEL_WIDTH): 'column' | 'drawer' {
  return room - panel >= contentMin ? 'column' : 'drawer';
}

// Viewer kinds -------------------------------------------------------------------

export type ViewerKind = 'pdf' | 'md' | 'html' | 'svg' | 'image' | 'audio' | 'video' | 'office';

const KINDS: Record<string, ViewerKind> = {};
const MEDIA: Record<string, string> = {
  png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', bmp: 'image/bmp', ico: 'image/x-icon',
  mp3: 'audio/mpeg', oga: 'audio/ogg', ogg: 'audio/ogg', m4a: 'audio/mp4', weba: 'audio/webm',
  m4v: 'video/x-m4v', ogv: 'video/ogg', mov: 'video/quicktime', mkv: 'video/x-matroska', avi: 'video/x-msvideo',
  svg: 'image/svg+xml',
};
for (const [kind, exts] of Object.entries({
  pdf: 'pdf', md: 'md markdown', html: 'html htm xhtml', svg: 'svg',
  image: 'png jpg jpeg gif webp bmp ico avif', audio: 'mp3 wav ogg oga flac aac m4a opus weba',
  video: 'mp4 m4v webm ogv mov mkv avi', office: 'docx xlsx pptx doc xls ppt',
})) {
  for (const ext of exts.split(' ')) KINDS[ext] = kind as ViewerKind;
}

export function extensionOf(path: string): string {
  const name = lastSegment(path);
  const dot = name.lastIndexOf('.');
  return dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
}

export function viewerKind(path: string): ViewerKind | null {
  return KINDS[extensionOf(path)] ?? null;
}

export function hasRawView(kind: ViewerKind | null): boolean {
  return kind === 'md' || kind === 'html' || kind === 'svg';
}

export function mediaType(path: string): string {
  const ext = extensionOf(path);
  if (MEDIA[ext]) return MEDIA[ext]!;
  const kind = KINDS[ext];
  const group = kind === 'audio' ? 'audio' : kind === 'video' ? 'video' : 'image';
  return `${group}/${ext}`;
}

// Zoom ---------------------------------------------------------------------------

export const ZOOM_STEP = 1.25;
export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 8;

export function zoomStep(current: number, direction: 1 | -1): number {
  const next = direction > 0 ? current * ZOOM_STEP : current / ZOOM_STEP;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, next));
}

export function zoomLabel(factor: number): string {
  return `${Math.round(factor * 100)}%`;
}

// Images in Markdown ----------------------------------------------------------------

export const DROPPED_IMAGE_EXTENSIONS = new Set([
  'png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'ico', 'avif', 'svg', 'tif', 'tiff', 'heic', 'heif',
]);

export function isMarkdownPath(path: string | null): boolean {
  return !!path && /\.(md|markdown)$/i.test(path);
}

export function pastedImageExtension(type: string): string {
  const t = type.toLowerCase();
  const fixed: Record<string, string> = {
    'image/png': 'png', 'image/jpeg': 'jpg', 'image/gif': 'gif', 'image/webp': 'webp', 'image/bmp': 'bmp',
    'image/x-icon': 'ico', 'image/avif': 'avif', 'image/svg+xml': 'svg',
  };
  if (fixed[t]) return fixed[t]!;
  let sub = t.includes('/') ? t.slice(t.indexOf('/') + 1) : '';
  if (sub.startsWith('x-')) sub = sub.slice(2);
  const plus = sub.indexOf('+');
  if (plus >= 0) sub = sub.slice(0, plus);
  return sub || 'png';
}

/** "{stem}.{ext}" made unique against `taken` (any case) with "-1", "-2", … before the extension. */
export function uniqueName(name: string, taken: readonly string[]): string {
  const used = new Set(taken.map((t) => t.toLowerCase()));
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  let candidate = name;
  for (let n = 1; used.has(candidate.toLowerCase()); n++) candidate = `${stem}-${n}${ext}`;
  return candidate;
}

/** A dropped file's name made safe for a Markdown link. */
export function cleanImageName(name: string): string {
  const dot = name.lastIndexOf('.');
  let stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  stem = stem
    .replace(/\s+/g, '-')
    .replace(/[()<>[\]#?*:"|\\/]/g, '')
    .replace(/-+/g, '-')
    .replace(/^[-.]+|[-.]+$/g, '');
  return (stem || 'image') + ext;
}

export function imagesFolderOf(mdPath: string): string {
  const sep = separatorOf(mdPath);
  const at = mdPath.lastIndexOf(sep);
  return at < 0 ? 'images' : mdPath.slice(0, at) + sep + 'images';
}

/**
 * What a Markdown or HTML image source names: a workspace file to read (a
 * relative path whose "." and ".." segments stay inside the workspace), a
 * path on this machine the viewer holds back (absolute, or leading out of the
 * workspace), or an address (a URL scheme or "//host", empty included) that
 * is not a file at all.
 */
export type ImageSource = { kind: 'file'; path: string } | { kind: 'outside' } | { kind: 'address' };

export function classifyImageSource(src: string, mdPath: string, workspace: string): ImageSource {
  const drive = /^[a-z]:[\\/]/i.test(src);
  if (!src || (/^[a-z][a-z0-9+.-]*:/i.test(src) && !drive) || src.startsWith('//')) return { kind: 'address' };
  if (src.startsWith('/') || src.startsWith('\\') || drive) return { kind: 'outside' };
  let clean = src.split('#')[0]!.split('?')[0]!;
  try {
    clean = decodeURIComponent(clean);
  } catch {
    // keep it as written
  }
  const folder = parentOf(mdPath).split('/');
  for (const seg of clean.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') folder.pop();
    else folder.push(seg);
  }
  const resolved = folder.join('/');
  return isInside(resolved, workspace) ? { kind: 'file', path: resolved } : { kind: 'outside' };
}

/** The workspace file a Markdown image source names, or null when it is not to be read. */
export function resolveImageSource(src: string, mdPath: string, workspace: string): string | null {
  const source = classifyImageSource(src, mdPath, workspace);
  return source.kind === 'file' ? source.path : null;
}

/** The export's base name: the last segment without the given final extensions (any case). */
export function exportBaseName(path: string, extensions: readonly string[]): string {
  const name = lastSegment(path);
  for (const ext of extensions) {
    if (name.toLowerCase().endsWith(ext)) return name.slice(0, name.length - ext.length);
  }
  return name;
}
