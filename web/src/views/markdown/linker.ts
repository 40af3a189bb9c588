// Where automatic links are searched for, shared by both Markdown engines.

import type MarkdownIt from 'markdown-it';

type Linkify = InstanceType<typeof MarkdownIt>['linkify'];

// Every form the linker finds needs a scheme's //, an address's @ or a dot
// with a name after it (http: and ftp: links go on with //, mailto: ones
// hold an @), and none spans a space or a control character.
const LINK_MARK = /\/\/|@|\.\S/g;
const LINK_SEPARATOR = /[\p{Z}\p{Cc}]/u;
const LINK_SEPARATOR_AHEAD = /[\p{Z}\p{Cc}]/gu;

/**
 * The stretches [from, to) of the text a link may be in: the runs between
 * separators that hold a mark of one. The linker's own search is a large
 * pattern that costs some 1 µs a character here, and a single colon in a
 * long paragraph sent all of it through.
 */
export function linkStretches(text: string): Array<[number, number]> {
  const stretches: Array<[number, number]> = [];
  LINK_MARK.lastIndex = 0;
  for (let m = LINK_MARK.exec(text); m; m = LINK_MARK.exec(text)) {
    let from = m.index;
    const floor = stretches.length ? stretches[stretches.length - 1]![1] : 0;
    while (from > floor && !LINK_SEPARATOR.test(text[from - 1]!)) from--;
    LINK_SEPARATOR_AHEAD.lastIndex = m.index;
    const to = LINK_SEPARATOR_AHEAD.exec(text)?.index ?? text.length;
    stretches.push([from, to]);
    LINK_MARK.lastIndex = to;
  }
  return stretches;
}

/** The linker confined to the stretches that may hold a link; what it finds there, placed in the whole text. */
export function confineLinker(linkify: Linkify): void {
  const test = linkify.test.bind(linkify);
  const match = linkify.match.bind(linkify);
  linkify.test = (text: string) => linkStretches(text).some(([from, to]) => test(text.slice(from, to)));
  linkify.match = (text: string) => {
    const found = linkStretches(text).flatMap(([from, to]) =>
      (match(text.slice(from, to)) ?? []).map((link) => {
        link.index += from;
        link.lastIndex += from;
        return link;
      }));
    return found.length ? found : null;
  };
}
