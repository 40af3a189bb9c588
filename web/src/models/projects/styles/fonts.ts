// @font-face rules of the bundled font families. The faces are data:
// addresses, so a sandboxed preview (opaque origin) and the export services
// render the styles' own type, Vietnamese included, without any network.
// Faces load on demand (each is a chunk of its own) and stay cached.

import type { ProjectKindKey } from '../style';
import { STYLE_CATALOGUE } from './catalogue';
import { FONT_FACES, type BundledFace } from './fontFaces.gen';

const familyCss = new Map<string, string>();
const pending = new Map<string, Promise<void>>();

function faceRule(family: string, face: BundledFace, url: string): string {
  return `@font-face{font-family:"${family}";font-style:${face.style};font-weight:${face.weight};font-display:block;src:url(${url}) format("woff2");unicode-range:${face.range}${face.adjust ? `;size-adjust:${face.adjust}` : ''}}`;
}

function loadFamily(family: string): Promise<void> {
  let p = pending.get(family);
  if (!p) {
    const faces = FONT_FACES[family] ?? [];
    p = Promise.all(faces.map((f) => f.load().then((m) => faceRule(family, f, m.default)))).then((rules) => {
      familyCss.set(family, rules.join('\n'));
    });
    p.catch(() => pending.delete(family));
    pending.set(family, p);
  }
  return p;
}

/** Families a kind's built-in styles use. */
export function kindFamilies(kind: ProjectKindKey): string[] {
  return [...new Set(STYLE_CATALOGUE[kind].flatMap((s) => s.fonts))];
}

/** Makes the faces of these families available to fontCssFor / familiesFontCss. */
export async function loadFonts(families: Iterable<string>): Promise<void> {
  await Promise.all([...new Set(families)].filter((f) => f in FONT_FACES).map(loadFamily));
}

/** The @font-face rules of loaded families; families not loaded are left out. */
export function familiesFontCss(families: Iterable<string>): string {
  return [...new Set(families)].map((f) => familyCss.get(f) ?? '').filter(Boolean).join('\n');
}

/** The @font-face rules a built-in style needs (empty for other keys). */
export function fontCssFor(kind: ProjectKindKey, key: string): string {
  const style = STYLE_CATALOGUE[kind].find((s) => s.key === key);
  return style ? familiesFontCss(style.fonts) : '';
}

/** Bundled families a stylesheet names in its font stacks (for custom styles copied from a built-in one). */
export function bundledFamiliesIn(css: string): string[] {
  const found = new Set<string>();
  for (const m of css.matchAll(/font-family\s*:\s*([^;}]+)|--font-[a-z-]+\s*:\s*([^;}]+)/gi)) {
    for (const name of (m[1] ?? m[2] ?? '').split(',')) {
      const family = name.trim().replace(/^["']|["']$/g, '');
      if (family in FONT_FACES) found.add(family);
    }
  }
  return [...found];
}
