// @font-face rules of the bundled font families, per built-in style. Empty
// until the fonts are bundled; the stylesheets name their families with
// system fallbacks.

import type { ProjectKindKey } from '../style';

export function fontCssFor(_kind: ProjectKindKey, _key: string): string {
  return '';
}
