// Static documents for the export services: count-ups frozen at their final
// value and entrance animations off, so a renderer that captures the page at
// once sees the finished layout.

export type DeckExportMode = 'image' | 'editable';

const FREEZE_CSS = '[data-animate]{opacity:1 !important;transform:none !important;}';

const GROUPED = new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

function serialize(doc: Document): string {
  return '<!doctype html>' + doc.documentElement.outerHTML;
}

/** The final text of a count-up: prefix + the rounded number with English grouping + suffix. */
export function frozenCountUp(value: string | null, prefix: string | null, suffix: string | null): string {
  const n = Number.parseFloat(value ?? '');
  return (prefix ?? '') + GROUPED.format(Number.isFinite(n) ? Math.round(n) : 0) + (suffix ?? '');
}

function freeze(doc: Document, part: ParentNode): void {
  part.querySelectorAll('[data-countup]').forEach((el) => {
    el.textContent = frozenCountUp(el.getAttribute('data-countup'), el.getAttribute('data-prefix'), el.getAttribute('data-suffix'));
    el.removeAttribute('data-countup');
    el.removeAttribute('data-prefix');
    el.removeAttribute('data-suffix');
  });
  const style = doc.createElement('style');
  style.textContent = FREEZE_CSS;
  (doc.head ?? doc.documentElement).append(style);
}

// Runs in the renderer, editable flavour only: marks the innermost text
// holders and copies their computed type so the service can rebuild them as
// text boxes.
export const TEXT_MARKING_SCRIPT = `(function(){
var SKIP={SCRIPT:1,STYLE:1,BR:1,IMG:1,SVG:1,PATH:1,CANVAS:1,VIDEO:1,IFRAME:1,HR:1,INPUT:1};
document.querySelectorAll('.slide *').forEach(function(el){
if(SKIP[el.tagName.toUpperCase()])return;
if(!(el.textContent||'').trim())return;
for(var i=0;i<el.children.length;i++){if((el.children[i].textContent||'').trim())return;}
var cs=getComputedStyle(el);
el.style.fontSize=cs.fontSize;el.style.fontWeight=cs.fontWeight;el.style.fontStyle=cs.fontStyle;
el.style.color=cs.color;el.style.fontFamily=cs.fontFamily;el.style.textAlign=cs.textAlign;
el.setAttribute('data-slide-text','');
});
})();`;

/** One document per slide, in deck order; empty when the deck has no slide. */
export function deckExportDocuments(indexHtml: string, mode: DeckExportMode): string[] {
  const count = parse(indexHtml).querySelectorAll('.slide').length;
  const out: string[] = [];
  for (let n = 0; n < count; n++) {
    const doc = parse(indexHtml);
    const slides = [...doc.querySelectorAll('.slide')];
    slides.forEach((s, i) => {
      if (i !== n) s.remove();
    });
    freeze(doc, slides[n]!);
    if (mode === 'editable') {
      const script = doc.createElement('script');
      script.textContent = TEXT_MARKING_SCRIPT;
      (doc.body ?? doc.documentElement).append(script);
    }
    out.push(serialize(doc));
  }
  return out;
}

const MEDIA = 'img, svg, canvas, video, picture';

/** The whole poster as one static document, or null when it has nothing to show. */
export function posterExportDocument(indexHtml: string): string | null {
  const doc = parse(indexHtml);
  const poster = doc.querySelector('.poster') ?? doc.body;
  if (!poster) return null;
  const blocks = poster.querySelectorAll('.block').length;
  const content =
    blocks > 0
      ? blocks
      : [...poster.children].filter((c) => (c.textContent ?? '').trim() !== '' || c.querySelector(MEDIA) || c.matches(MEDIA)).length;
  if (content === 0) return null;
  freeze(doc, doc);
  return serialize(doc);
}

/** The file name of a chosen path, after its last "/" or "\". */
export function savedName(path: string): string {
  return path.split(/[/\\]/).pop() ?? path;
}
