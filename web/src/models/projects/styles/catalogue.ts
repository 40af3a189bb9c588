// The built-in catalogue: style keys in card order with the design values
// each style must keep (the table test checks the files against them).
// Labels and blurbs are the text keys `slides.style.<key>.label|blurb` and
// `poster.style.<key>.label|blurb`.

import type { ProjectKindKey } from '../style';

export interface StyleInfo {
  key: string;
  headingFont: string;
  bodyFont: string;
  bg: string;
  ink: string;
  accent: string;
  radius: string;
  /** `.title` (decks) or `.headline` (posters) font size. */
  titleSize: string;
  statSize: string;
}

export const DECK_STYLES: readonly StyleInfo[] = [
  { key: 'minimalist', headingFont: 'Inter', bodyFont: 'Inter', bg: '#ffffff', ink: '#141414', accent: '#141414', radius: '0px', titleSize: '64px', statSize: '150px' },
];

export const POSTER_STYLES: readonly StyleInfo[] = [
  { key: 'minimalist', headingFont: 'Inter', bodyFont: 'Inter', bg: '#ffffff', ink: '#141414', accent: '#141414', radius: '0px', titleSize: '124px', statSize: '240px' },
];

export const STYLE_CATALOGUE: Readonly<Record<ProjectKindKey, readonly StyleInfo[]>> = {
  slides: DECK_STYLES,
  poster: POSTER_STYLES,
};

export function builtinKeys(kind: ProjectKindKey): string[] {
  return STYLE_CATALOGUE[kind].map((s) => s.key);
}
