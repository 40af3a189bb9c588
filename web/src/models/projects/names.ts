// Project and style names: folder-safe slugs from what the user types.

function slugSteps(text: string, trimEnd: boolean): string {
  let s = text.toLowerCase().replace(/đ/g, 'd').normalize('NFKD').replace(/[\u0300-\u036f]/g, '');
  s = s.replace(/[^a-z0-9]+/g, '-');
  s = s.replace(/^-+/, '');
  if (trimEnd) s = s.replace(/-+$/, '');
  s = s.replace(/-{2,}/g, '-');
  // The cut comes last, so a cut name may end in "-".
  return s.slice(0, 64);
}

/** The complete name of a project or style. */
export function slugify(text: string): string {
  return slugSteps(text, true);
}

/** Applied to name fields as the user types: a trailing "-" survives. */
export function slugifyWhileTyping(text: string): string {
  return slugSteps(text, false);
}

export function titleFromSlug(slug: string): string {
  const t = slug.replace(/[-_]+/g, ' ').trim();
  return t ? t.charAt(0).toUpperCase() + t.slice(1) : slug;
}

export function uniqueName(base: string, taken: ReadonlySet<string>): string {
  if (!taken.has(base)) return base;
  for (let n = 2; ; n++) if (!taken.has(`${base}-${n}`)) return `${base}-${n}`;
}

/** For element text only: quotes are left alone. */
export function escapeMarkup(text: string): string {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** Locale-aware name order of the interface. */
export function compareNames(a: string, b: string): number {
  return a.localeCompare(b);
}
