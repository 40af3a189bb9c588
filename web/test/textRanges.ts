// What the native read_text_range answers for a file of these bytes: the
// characters that begin in [offset, offset + length), each whole.

export function textRangeOf(bytes: Uint8Array, offset: number, length: number) {
  const size = bytes.length;
  const continues = (i: number) => i < size && (bytes[i]! & 0xc0) === 0x80;
  const start = Math.min(offset, size);
  const stop = Math.min(size, offset + length);
  let from = start;
  while (from - start < 3 && continues(from)) from++;
  let to = Math.max(stop, from);
  while (to < Math.min(size, offset + length + 3) && continues(to)) to++;
  return { text: new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(from, to)), start: from, end: to, size };
}

/** The same as the command's reply text: "{start} {end} {size} {identity}\n" and the text. */
export function textRangeReply(bytes: Uint8Array, offset: number, length: number, identity?: string): string {
  const r = textRangeOf(bytes, offset, length);
  return `${r.start} ${r.end} ${r.size}${identity ? ` ${identity}` : ''}\n${r.text}`;
}
