// How a text file opens, by its size in characters. Small files get the code
// editor with their language; large ones the editor as plain text (no
// tokenising, no language worker, no wrapping to compute for every line);
// very large ones a light read-only view that draws only the lines on screen,
// as no text model is built for them at all.

/** From this many characters a file is plain text in the editor (about 2 MB). */
export const PLAIN_TEXT_CHARS = 2 * 1024 * 1024;
/** From this many characters a file opens read-only in the light view (about 16 MB). */
export const LIGHT_VIEW_CHARS = 16 * 1024 * 1024;

export type TextOpenMode = 'language' | 'plain' | 'light';

export function textOpenMode(chars: number): TextOpenMode {
  if (chars >= LIGHT_VIEW_CHARS) return 'light';
  if (chars >= PLAIN_TEXT_CHARS) return 'plain';
  return 'language';
}
