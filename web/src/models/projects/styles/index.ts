// The built-in style libraries, loaded lazily: the files of a kind are one
// chunk, and its fonts load with it, so nothing of either reaches the
// shell's start.

import { LIBRARY_DIRS, STYLE_CSS_FILES, TEMPLATE_FILES, type ProjectKindKey, type StyleLibrary } from '../style';
import { builtinKeys } from './catalogue';
import { fontCssFor, kindFamilies, loadFonts } from './fonts';

const loaded = new Map<ProjectKindKey, Promise<StyleLibrary>>();

export function loadStyleLibrary(kind: ProjectKindKey): Promise<StyleLibrary> {
  let pending = loaded.get(kind);
  if (!pending) {
    const assets = kind === 'slides' ? import('./slidesAssets') : import('./postersAssets');
    pending = Promise.all([assets, loadFonts(kindFamilies(kind))]).then(([mod]) => makeLibrary(kind, mod.ASSETS));
    pending.catch(() => loaded.delete(kind));
    loaded.set(kind, pending);
  }
  return pending;
}

export function makeLibrary(kind: ProjectKindKey, assets: Record<string, string>): StyleLibrary {
  return {
    kind,
    assets,
    styleKeys: builtinKeys(kind),
    cssFiles: STYLE_CSS_FILES[kind],
    templateFiles: TEMPLATE_FILES[kind],
    assetsRel: LIBRARY_DIRS[kind],
    fontCss: (key) => fontCssFor(kind, key),
  };
}
