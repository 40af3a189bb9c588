// Real files of the formats the services answer with: PDF (its font embedded)
// and PNG written by hand (small and valid), DOCX and PPTX made by pandoc.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { openSync } from 'fontkit';

// The PDFs carry a subset of DejaVu Sans (Debian's fonts-dejavu-core), as a
// real converter embeds its fonts: a standard font shows no Vietnamese letter.
const FONT_FILE = '/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf';
let face = null;

const hex4 = (n) => n.toString(16).padStart(4, '0').toUpperCase();
const utf16Hex = (cp) => (cp > 0xffff ? hex4(0xd800 + ((cp - 0x10000) >> 10)) + hex4(0xdc00 + ((cp - 0x10000) & 0x3ff)) : hex4(cp));

// The fonts' glyphs each character of the pages takes, in order of first use
// (glyph 0 is the font's own "missing"), with their widths and characters.
function subsetFor(pages) {
  face ??= openSync(FONT_FILE);
  const subset = face.createSubset();
  const cids = new Map();
  const used = [];
  const cidOf = (cp) => {
    let cid = cids.get(cp);
    if (cid === undefined) {
      let glyph = face.glyphForCodePoint(cp);
      if (glyph.id === 0) glyph = face.glyphForCodePoint(0x3f);
      cid = subset.includeGlyph(glyph);
      cids.set(cp, cid);
      used[cid] = { cp, width: Math.round((glyph.advanceWidth * 1000) / face.unitsPerEm) };
    }
    return cid;
  };
  const text = (line) => [...line].map((c) => hex4(cidOf(c.codePointAt(0) < 0x20 ? 0x20 : c.codePointAt(0)))).join('');
  const shown = pages.map((lines) => lines.slice(0, 60).map(text));
  return { shown, used, file: Buffer.from(subset.encode()) };
}

function toUnicode(used) {
  const pairs = used.flatMap((u, cid) => (u ? [`<${hex4(cid)}> <${utf16Hex(u.cp)}>`] : []));
  const blocks = [];
  for (let i = 0; i < pairs.length; i += 100) {
    const part = pairs.slice(i, i + 100);
    blocks.push(`${part.length} beginbfchar\n${part.join('\n')}\nendbfchar`);
  }
  return '/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n' +
    '/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n' +
    '/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n' +
    '1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n' +
    `${blocks.join('\n')}\nendcmap\nCMapName currentdict /defineresource pop\nend\nend`;
}

const stream = (dict, body) => `<< ${dict} /Length ${body.length} >>\nstream\n${body}\nendstream`;

// One page per entry of `pages` (each a list of lines), `width` x `height` points.
export function makePdf(pages, width = 595, height = 842) {
  if (pages.length === 0) pages = [['']];
  const { shown, used, file } = subsetFor(pages);
  const em = (v) => Math.round((v * 1000) / face.unitsPerEm);
  const objects = [];
  const pageIds = pages.map((_, i) => 8 + i * 2);
  objects[1] = '<< /Type /Catalog /Pages 2 0 R >>';
  objects[2] = `<< /Type /Pages /Kids [${pageIds.map((id) => `${id} 0 R`).join(' ')}] /Count ${pages.length} >>`;
  objects[3] = '<< /Type /Font /Subtype /Type0 /BaseFont /KDAAAA+DejaVuSans /Encoding /Identity-H /DescendantFonts [4 0 R] /ToUnicode 7 0 R >>';
  objects[4] = '<< /Type /Font /Subtype /CIDFontType2 /BaseFont /KDAAAA+DejaVuSans ' +
    '/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor 5 0 R /CIDToGIDMap /Identity ' +
    `/DW 1000 /W [0 [${Array.from(used, (u) => u?.width ?? 1000).join(' ')}]] >>`;
  const { minX, minY, maxX, maxY } = face.bbox;
  objects[5] = `<< /Type /FontDescriptor /FontName /KDAAAA+DejaVuSans /Flags 32 /FontBBox [${[minX, minY, maxX, maxY].map(em).join(' ')}] ` +
    `/ItalicAngle 0 /Ascent ${em(face.ascent)} /Descent ${em(face.descent)} /CapHeight ${em(face.capHeight)} /StemV 80 /FontFile2 6 0 R >>`;
  const packed = deflateSync(file);
  objects[6] = stream(`/Filter /FlateDecode /Length1 ${file.length}`, packed.toString('latin1'));
  objects[7] = stream('', toUnicode(used));
  shown.forEach((lines, i) => {
    const id = pageIds[i];
    const text = lines.map((l, n) => `BT /F1 12 Tf 40 ${height - 50 - n * 16} Td <${l}> Tj ET`).join('\n');
    objects[id] = `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${width} ${height}] ` +
      `/Resources << /Font << /F1 3 0 R >> >> /Contents ${id + 1} 0 R >>`;
    objects[id + 1] = stream('', text);
  });
  // Every character of `out` is one byte (the font's own bytes read as latin1).
  let out = '%PDF-1.4\n';
  const offsets = [];
  for (let id = 1; id < objects.length; id++) {
    offsets[id] = out.length;
    out += `${id} 0 obj\n${objects[id]}\nendobj\n`;
  }
  const xref = out.length;
  out += `xref\n0 ${objects.length}\n0000000000 65535 f \n`;
  for (let id = 1; id < objects.length; id++) out += `${String(offsets[id]).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objects.length} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, 'latin1');
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An RGB image of that size: a light page with a coloured band at the top.
export function makePng(width, height) {
  const row = 1 + width * 3;
  const raw = Buffer.alloc(row * height, 0xf4);
  for (let y = 0; y < height; y++) {
    raw[y * row] = 0;
    if (y < height / 8) for (let x = 0; x < width; x++) raw.fill(0x30, y * row + 1 + x * 3, y * row + 2 + x * 3);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// pandoc from `from` (text in) to a binary format (docx, pptx) or "plain".
export function pandoc(input, from, to) {
  const dir = mkdtempSync(join(tmpdir(), 'convert-standin-'));
  try {
    const src = join(dir, `in.${from === 'markdown' ? 'md' : from}`);
    writeFileSync(src, input);
    if (to === 'plain') return execFileSync('pandoc', ['-f', from, '-t', 'plain', src]).toString('utf8');
    const out = join(dir, `out.${to}`);
    execFileSync('pandoc', ['-f', from, '-t', to, '-o', out, src], { stdio: ['ignore', 'ignore', 'pipe'] });
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const stripTags = (html) => html.replace(/<[^>]*>/g, ' ').replace(/\s+/g, ' ').trim();
