// Bundled font families: which npm package each comes from, which weights
// the styles use, and, for families without Vietnamese glyphs, the
// companion whose Vietnamese subset is declared under the same family name
// (unicode-range), so "Tiếng Việt" never falls back to a system font.
import { readFileSync } from 'node:fs';
import { brotliDecompressSync } from 'node:zlib';
import { join } from 'node:path';

// v: variable package (@fontsource-variable), else static with `weights`.
// italic: also bundle the italic faces. vi: companion for Vietnamese.
export const FAMILIES = {
  'Inter': { pkg: 'inter', v: true },
  'Playfair Display': { pkg: 'playfair-display', v: true, italic: true },
  'Gelasio': { pkg: 'gelasio', weights: [400, 700], italic: true },
  'Poppins': { pkg: 'poppins', weights: [400, 600, 800], vi: { pkg: 'be-vietnam-pro', weights: { 400: 400, 600: 600, 800: 800 } } },
  'Barlow': { pkg: 'barlow', weights: [400, 600, 800] },
  'Shrikhand': { pkg: 'shrikhand', weights: [400], vi: { pkg: 'lobster', weights: { 400: 400 } } },
  'Libre Baskerville': { pkg: 'libre-baskerville', weights: [400, 700], italic: true, vi: { pkg: 'lora', v: true } },
  'Bebas Neue': { pkg: 'bebas-neue', weights: [400], vi: { pkg: 'oswald', weights: { 400: 600 } } },
  'Barlow Condensed': { pkg: 'barlow-condensed', weights: [500, 700, 800] },
  'Lora': { pkg: 'lora', v: true, italic: true },
  'Space Grotesk': { pkg: 'space-grotesk', v: true },
  'Archivo': { pkg: 'archivo', v: true },
  'Alfa Slab One': { pkg: 'alfa-slab-one', weights: [400] },
  'Archivo Black': { pkg: 'archivo-black', weights: [400], vi: { pkg: 'archivo', weights: { 400: 900 } } },
  'Tektur': { pkg: 'tektur', v: true },
  'Chakra Petch': { pkg: 'chakra-petch', weights: [400, 600] },
  'Pixelify Sans': { pkg: 'pixelify-sans', v: true, vi: { pkg: 'vt323', weights: { '400 700': 400 } } },
  'Big Shoulders Display': { pkg: 'big-shoulders-display', weights: [700, 900] },
  'Albert Sans': { pkg: 'albert-sans', v: true, vi: { pkg: 'hanken-grotesk', v: true } },
  'Bodoni Moda': { pkg: 'bodoni-moda', v: true, italic: true, vi: { pkg: 'playfair-display', v: true } },
  'Fredoka': { pkg: 'fredoka', v: true, vi: { pkg: 'nunito', v: true } },
  'Quicksand': { pkg: 'quicksand', v: true },
  'Zilla Slab': { pkg: 'zilla-slab', weights: [400, 600], vi: { pkg: 'roboto-slab', v: true } },
  'DM Serif Display': { pkg: 'dm-serif-display', weights: [400], italic: true, vi: { pkg: 'playfair-display', v: true } },
  'Manrope': { pkg: 'manrope', v: true },
  'Bricolage Grotesque': { pkg: 'bricolage-grotesque', v: true },
  'Instrument Serif': { pkg: 'instrument-serif', weights: [400], italic: true, vi: { pkg: 'newsreader', v: true } },
  'Fraunces': { pkg: 'fraunces', v: true, italic: true },
  'DM Sans': { pkg: 'dm-sans', v: true, vi: { pkg: 'be-vietnam-pro', weights: { 400: 400, 500: 500, 600: 600, 700: 700 } } },
  'Jost': { pkg: 'jost', v: true, vi: { pkg: 'be-vietnam-pro', weights: { 400: 400, 500: 500, 600: 600, 700: 700 } } },
  'Source Serif 4': { pkg: 'source-serif-4', v: true, italic: true },
  'Cormorant Garamond': { pkg: 'cormorant-garamond', v: true, italic: true },
  'Work Sans': { pkg: 'work-sans', v: true },
  'Newsreader': { pkg: 'newsreader', v: true, italic: true },
  'Hanken Grotesk': { pkg: 'hanken-grotesk', v: true },
  'Stardos Stencil': { pkg: 'stardos-stencil', weights: [400, 700], vi: { pkg: 'saira-stencil-one', weights: { 400: 400, 700: 400 } } },
  'Space Mono': { pkg: 'space-mono', weights: [400, 700] },
  'IBM Plex Mono': { pkg: 'ibm-plex-mono', weights: [400, 600] },
  'Spectral': { pkg: 'spectral', weights: [400, 600], italic: true },
  'JetBrains Mono': { pkg: 'jetbrains-mono', v: true },
  'Roboto Slab': { pkg: 'roboto-slab', v: true },
  'PT Serif': { pkg: 'pt-serif', weights: [400, 700], vi: { pkg: 'noto-serif', v: true } },
  'Noto Serif JP': { pkg: 'noto-serif-jp', v: true },
  'Noto Serif': { pkg: 'noto-serif', v: true, italic: true },
  'Anton': { pkg: 'anton', weights: [400] },
  'Nunito': { pkg: 'nunito', v: true },
  'Oswald': { pkg: 'oswald', v: true },
  'Patrick Hand': { pkg: 'patrick-hand', weights: [400] },
};

// Families a stylesheet names that the program does not ship: the bundled
// stand-in that follows them in the stack (Gelasio keeps Georgia's metrics).
export const STAND_INS = { Georgia: 'Gelasio' };

const SUBSETS = ['latin', 'vietnamese'];

function pkgDir(web, pkg, variable) {
  return join(web, 'node_modules', variable ? '@fontsource-variable' : '@fontsource', pkg);
}

// The @font-face blocks of one fontsource stylesheet, as records.
function parseFaces(cssText) {
  const out = [];
  for (const m of cssText.matchAll(/\/\* ([^*]+) \*\/\s*@font-face \{([^}]*)\}/g)) {
    const body = m[2];
    const get = (name) => (body.match(new RegExp(`${name}:\\s*([^;]+);`)) || [])[1];
    const file = (get('src').match(/url\(\.\/files\/([^)]+\.woff2)\)/) || [])[1];
    out.push({ id: m[1].trim(), style: get('font-style'), weight: get('font-weight'), range: get('unicode-range'), file });
  }
  return out;
}

function subsetOf(face) {
  return SUBSETS.find((s) => new RegExp(`-${s}-(?!ext)`).test(face.id)) ?? null;
}

function variableFaces(web, pkg, italic) {
  const dir = pkgDir(web, pkg, true);
  const sheets = ['wght.css', ...(italic ? ['wght-italic.css'] : [])];
  return sheets.flatMap((sheet) =>
    parseFaces(readFileSync(join(dir, sheet), 'utf8')).filter(subsetOf).map((f) => ({ ...f, spec: `@fontsource-variable/${pkg}/files/${f.file}` })),
  );
}

function staticFaces(web, pkg, weight, italic) {
  const dir = pkgDir(web, pkg, false);
  const sheets = [`${weight}.css`, ...(italic ? [`${weight}-italic.css`] : [])];
  return sheets.flatMap((sheet) =>
    parseFaces(readFileSync(join(dir, sheet), 'utf8')).filter(subsetOf).map((f) => ({ ...f, spec: `@fontsource/${pkg}/files/${f.file}` })),
  );
}

// Every face of a family: its own latin (and Vietnamese where it has them),
// then the companion's Vietnamese faces under the family's name.
export function facesOf(web, family) {
  const f = FAMILIES[family];
  if (!f) throw new Error(`no bundled font for ${family}`);
  const own = f.v ? variableFaces(web, f.pkg, f.italic) : f.weights.flatMap((w) => staticFaces(web, f.pkg, w, f.italic));
  const faces = own.filter((x) => !f.vi || subsetOf(x) === 'latin');
  if (f.vi) {
    const c = f.vi;
    const viFaces = c.v
      ? variableFaces(web, c.pkg, f.italic).filter((x) => subsetOf(x) === 'vietnamese')
          .map((x) => ({ ...x, weight: f.v ? x.weight : `${Math.min(...f.weights)} ${Math.max(...f.weights)}` }))
      : Object.entries(c.weights).flatMap(([own, theirs]) =>
          staticFaces(web, c.pkg, theirs, false).filter((x) => subsetOf(x) === 'vietnamese').map((x) => ({ ...x, weight: String(own) })),
        );
    faces.push(...viFaces);
  }
  if (!faces.some((x) => subsetOf(x) === 'vietnamese')) throw new Error(`${family} has no Vietnamese face`);
  const latin = faces.find((x) => subsetOf(x) === 'latin');
  return faces.map((x) => ({
    style: x.style,
    weight: x.weight,
    range: x.range,
    spec: x.spec,
    ...(f.vi && subsetOf(x) === 'vietnamese' ? { adjust: companionAdjust(web, latin.spec, x.spec) } : {}),
  }));
}

// ---------- metrics, to size a Vietnamese companion like its family ----------
const TAGS = ['cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca', 'prep', 'CFF ', 'VORG', 'EBDT', 'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE', 'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH', 'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar', 'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill'];

// x-height and cap height per em, read from a woff2 file's head and OS/2 tables.
export function metricsOf(web, spec) {
  const buf = readFileSync(join(web, 'node_modules', spec));
  const numTables = buf.readUInt16BE(12);
  const compressed = buf.readUInt32BE(20);
  let pos = 48;
  const base128 = () => {
    let v = 0;
    for (let i = 0; i < 5; i++) {
      const b = buf[pos++];
      v = v * 128 + (b & 0x7f);
      if (!(b & 0x80)) return v;
    }
    throw new Error('bad UIntBase128');
  };
  const tables = [];
  for (let i = 0; i < numTables; i++) {
    const flags = buf[pos++];
    let tag = TAGS[flags & 0x3f];
    if ((flags & 0x3f) === 63) { tag = buf.toString('latin1', pos, pos + 4); pos += 4; }
    const version = flags >> 6;
    const orig = base128();
    const transformed = tag === 'glyf' || tag === 'loca' ? version === 0 : version !== 0;
    tables.push({ tag, length: transformed ? base128() : orig });
  }
  const data = brotliDecompressSync(buf.subarray(pos, pos + compressed));
  let off = 0;
  const at = {};
  for (const t of tables) { at[t.tag] = off; off += t.length; }
  const upm = data.readUInt16BE(at.head + 18);
  const os2 = at['OS/2'];
  return { x: data.readInt16BE(os2 + 86) / upm, cap: data.readInt16BE(os2 + 88) / upm };
}

// The size-adjust that gives the companion's letters the family's height
// (cap height for caps-only families, x-height otherwise).
export function companionAdjust(web, ownSpec, companionSpec) {
  const own = metricsOf(web, ownSpec);
  const other = metricsOf(web, companionSpec);
  const capsOnly = Math.abs(own.x - own.cap) < 0.02;
  const ratio = capsOnly ? own.cap / other.cap : own.x / other.x;
  return `${Math.round(ratio * 100)}%`;
}
