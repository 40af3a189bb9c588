import { describe, expect, it } from 'vitest';
import { deckExportDocuments, frozenCountUp, posterExportDocument, savedName, TEXT_MARKING_SCRIPT } from '../../src/models/projects/exportDocs';
import { injectEditBridge, readBridgeMessage } from '../../src/models/projects/editBridge';

const deck = '<!doctype html><html><head><style>x</style></head><body data-deck>'
  + '<section class="slide" data-sid="a"><b data-countup="142" data-prefix="$" data-suffix="M">0</b></section>'
  + '<section class="slide" data-sid="b"><p>two</p></section><script>run()</script></body></html>';

describe('export documents', () => {
  it.each([
    ['142', '$', 'M', '$142M'],
    ['3.6', null, null, '4'],
    ['9000', null, null, '9,000'],
    ['abc', null, '%', '0%'],
  ])('count-up %s freezes to %s', (v, p, s, want) => expect(frozenCountUp(v, p, s)).toBe(want));

  it('makes one static document per slide, keeping the styles and scripts', () => {
    const docs = deckExportDocuments(deck, 'image');
    expect(docs).toHaveLength(2);
    const first = new DOMParser().parseFromString(docs[0]!, 'text/html');
    expect([...first.querySelectorAll('.slide')].map((s) => s.getAttribute('data-sid'))).toEqual(['a']);
    expect(first.querySelector('b')!.outerHTML).toBe('<b>$142M</b>');
    expect(first.head.lastElementChild!.textContent).toBe('[data-animate]{opacity:1 !important;transform:none !important;}');
    expect(docs[1]!.startsWith('<!doctype html><html>')).toBe(true);
    expect(docs[1]).toContain('<script>run()</script>');
    expect(docs[1]).not.toContain('data-slide-text');
    expect(deckExportDocuments(deck, 'editable')[1]).toContain(TEXT_MARKING_SCRIPT);
    expect(deckExportDocuments('<p>none</p>', 'image')).toEqual([]);
  });

  it.each([
    ['<section class="poster"><div class="block">x</div></section>', true],
    ['<section class="poster"><p>just text</p></section>', true],
    ['<section class="poster"><div><img src="a.png"></div></section>', true],
    ['<section class="poster"><div> </div></section>', false],
  ])('poster %s exportable: %s', (html, ok) => expect(posterExportDocument(html) !== null).toBe(ok));

  it('names the saved file after the last separator', () => {
    expect(savedName('C:\\Users\\me\\Desktop\\deck.pptx')).toBe('deck.pptx');
    expect(savedName('/home/me/poster.png')).toBe('poster.png');
  });
});

describe('edit bridge messages', () => {
  it('injects before the last body end, or appends', () => {
    expect(injectEditBridge('slides', '<body>a</body></body>x')).toMatch(/^<body>a<\/body><script data-slides-bridge>[\s\S]*<\/script><\/body>x$/);
    expect(injectEditBridge('poster', 'no body')).toMatch(/^no body<script data-poster-bridge>/);
  });

  it.each([
    [{ __slidesEdit: 'ready', count: 3 }, { type: 'ready', count: 3 }],
    [{ __slidesEdit: 'slot', sid: 's1', slot: 'title', value: 'T' }, { type: 'slot', id: 's1', slot: 'title', value: 'T' }],
    [{ __slidesEdit: 'slot', sid: 's1', slot: 'bullets', value: ['a', 'b'] }, { type: 'slot', id: 's1', slot: 'bullets', value: ['a', 'b'] }],
    [{ __slidesEdit: 'slot', sid: 's1', slot: 'bullets', value: ['a', 2] }, null],
    [{ __slidesEdit: 'slot', bid: 's1', slot: 'title', value: 'T' }, null],
    [{ __slidesEdit: 'ready', count: '3' }, null],
    [{ __posterEdit: 'ready', count: 1 }, null],
    ['ready', null],
  ])('deck message %j reads as %j', (data, want) => expect(readBridgeMessage('slides', data)).toEqual(want));
});
