// What a deck or poster style is, and how the assembler gets one.
//
// A style is a folder of 13 files with fixed names: four stylesheets, six
// HTML templates (one per item type) and three scripts. Every style of a
// kind shares the library's base.css and base.js. The program carries two
// libraries (decks and posters) as plain files under ./styles/<kind>/, laid
// out exactly like the copy seeded into a workspace:
//
//   AGENTS.md                          guide for the agent
//   styles/base.css, styles/base.js    shared foundation and viewer runtime
//   styles/<key>/css/<4 files>         STYLE_CSS_FILES
//   styles/<key>/html/<6 files>        TEMPLATE_FILES
//   styles/<key>/js/<3 files>          STYLE_JS_FILES
//   styles/<key>/config.json           custom styles only
//
// The built-in catalogue (keys in card order, design values for the tests)
// lives in ./styles/catalogue.ts; the file texts are loaded lazily through
// ./styles/index.ts, so the main bundle carries none of them.
//
// Templates are complete documents. The assembler keeps only the body of a
// template, takes its canvas (`.slide` for decks, the first `[data-block]`
// element for posters) and fills the `data-slot` anchors of SLOT_TABLE; a
// `data-folio` element receives the slide's two-digit number. Every anchor
// attribute is removed from the output.
//
// Custom styles live in the workspace's library folder and are read through
// a StyleFileReader on the tab's target; any unreadable file counts as
// empty, so a half-written style fails assembly with `missingTemplate`
// instead of breaking the grid. Built-in keys always use the built-in copy.

export type ProjectKindKey = 'slides' | 'poster';

export type DeckItemType =
  | 'cover-title'
  | 'section-divider'
  | 'bulleted-list'
  | 'two-column'
  | 'big-number-stat'
  | 'quote';

export type PosterItemType = 'headline' | 'subhead' | 'body' | 'bulleted-list' | 'stat' | 'quote';

export type ItemType = DeckItemType | PosterItemType;

/** Library folder of a kind, relative to the workspace. */
export const LIBRARY_DIRS: Readonly<Record<ProjectKindKey, string>> = {
  slides: '.kelvra-dunvik/slides/.assets',
  poster: '.kelvra-dunvik/posters/.assets',
};

/** The four stylesheets of a style in load order (theme tokens first). */
export const STYLE_CSS_FILES: Readonly<Record<ProjectKindKey, readonly string[]>> = {
  slides: ['css/theme-tokens.css', 'css/typography.css', 'css/slide-layouts.css', 'css/components.css'],
  poster: ['css/theme-tokens.css', 'css/typography.css', 'css/poster-layouts.css', 'css/components.css'],
};

/** The three scripts in the order the assembled document runs them. */
export const STYLE_JS_FILES: readonly string[] = [
  'js/decor-background.js',
  'js/entrance-animations.js',
  'js/count-up-numbers.js',
];

/** Item type → template file of the style folder. */
export const TEMPLATE_FILES: {
  readonly slides: Readonly<Record<DeckItemType, string>>;
  readonly poster: Readonly<Record<PosterItemType, string>>;
} = {
  slides: {
    'cover-title': 'html/cover-title-slide.html',
    'section-divider': 'html/section-divider-slide.html',
    'bulleted-list': 'html/bulleted-list-slide.html',
    'two-column': 'html/two-column-slide.html',
    'big-number-stat': 'html/big-number-stat-slide.html',
    quote: 'html/quote-slide.html',
  },
  poster: {
    headline: 'html/headline.html',
    subhead: 'html/subhead.html',
    body: 'html/body.html',
    'bulleted-list': 'html/bulleted-list.html',
    stat: 'html/stat.html',
    quote: 'html/quote.html',
  },
};

/** Template whose placeholder copy is the style's thumbnail. */
export const SAMPLE_TEMPLATE: Readonly<Record<ProjectKindKey, string>> = {
  slides: TEMPLATE_FILES.slides['cover-title'],
  poster: TEMPLATE_FILES.poster.headline,
};

export interface SlotRule {
  /** Anchors the template must hold. */
  required: readonly string[];
  /** Anchors filled when present, removed when the item has no value. */
  optional: readonly string[];
}

/** The `data-slot` anchors of each item type, in fill order. */
export const SLOT_TABLE: {
  readonly slides: Readonly<Record<DeckItemType, SlotRule>>;
  readonly poster: Readonly<Record<PosterItemType, SlotRule>>;
} = {
  slides: {
    'cover-title': { required: ['title'], optional: ['kicker', 'subtitle'] },
    'section-divider': { required: ['title'], optional: ['kicker', 'figure'] },
    'bulleted-list': { required: ['title', 'bullets'], optional: ['kicker'] },
    'two-column': {
      required: ['title', 'left-body', 'right-body'],
      optional: ['kicker', 'left-heading', 'right-heading'],
    },
    'big-number-stat': { required: ['value'], optional: ['kicker', 'label'] },
    quote: { required: ['quote'], optional: ['attribution'] },
  },
  poster: {
    headline: { required: ['text'], optional: ['kicker'] },
    subhead: { required: ['text'], optional: [] },
    body: { required: ['text'], optional: [] },
    'bulleted-list': { required: ['bullets'], optional: ['heading'] },
    stat: { required: ['value'], optional: ['label'] },
    quote: { required: ['quote'], optional: ['attribution'] },
  },
};

/** Slots that in-place editing may change (`data-edit`). */
export const EDITABLE_SLOTS: Readonly<Record<ProjectKindKey, ReadonlySet<string>>> = {
  slides: new Set([
    'title', 'subtitle', 'kicker', 'quote', 'attribution', 'label',
    'left-heading', 'left-body', 'right-heading', 'right-body', 'bullets',
  ]),
  poster: new Set(['text', 'kicker', 'heading', 'quote', 'attribution', 'label', 'bullets']),
};

/** The 13 paths of a style folder, relative to styles/<key>/. */
export function styleFilePaths(kind: ProjectKindKey): string[] {
  return [
    ...STYLE_CSS_FILES[kind],
    ...Object.values(TEMPLATE_FILES[kind] as Record<string, string>),
    ...STYLE_JS_FILES,
  ];
}

/**
 * One kind's built-in library. `assets` maps library-relative paths
 * ("AGENTS.md", "styles/base.css", "styles/minimalist/css/typography.css")
 * to file text.
 */
export interface StyleLibrary {
  kind: ProjectKindKey;
  assets: Readonly<Record<string, string>>;
  /** Built-in keys in catalogue order. */
  styleKeys: readonly string[];
  cssFiles: readonly string[];
  templateFiles: Readonly<Record<string, string>>;
  /** Library folder in the workspace. */
  assetsRel: string;
  /**
   * @font-face rules for a built-in style (bundled fonts as data: addresses,
   * so a sandboxed preview and the export services need no network); empty
   * when the style needs none. Custom styles get none.
   */
  fontCss(key: string): string;
}

/** What the assembler needs of one style. */
export interface StyleBundle {
  /** font faces (if any), base.css and the four stylesheets, joined by "\n". */
  css: string;
  /** the three style scripts then base.js, joined by "\n;\n". */
  js: string;
  /** item type → template text; missing or empty files are absent. */
  templates: Partial<Record<string, string>>;
}

/** Reads a workspace-relative file on the tab's target; rejects when unreadable. */
export type StyleFileReader = (relPath: string) => Promise<string>;

export const JS_SEPARATOR = '\n;\n';

export function isBuiltinStyle(library: StyleLibrary, key: string): boolean {
  return library.styleKeys.includes(key);
}

function bundleFrom(
  library: StyleLibrary,
  read: (libraryRel: string) => string,
  fontCss: string,
): StyleBundle {
  return {
    css: [...(fontCss ? [fontCss] : []), read('styles/base.css'), ...library.cssFiles.map(read)].join('\n'),
    js: [...STYLE_JS_FILES.map(read), read('styles/base.js')].join(JS_SEPARATOR),
    templates: templatesFrom(library, read),
  };
}

function templatesFrom(library: StyleLibrary, read: (rel: string) => string): Partial<Record<string, string>> {
  const out: Partial<Record<string, string>> = {};
  for (const [type, file] of Object.entries(library.templateFiles)) {
    const text = read(file);
    if (text.trim() !== '') out[type] = text;
  }
  return out;
}

/** The bundle of a built-in style, from the program's own copy. */
export function builtinBundle(library: StyleLibrary, key: string): StyleBundle {
  const read = (rel: string): string => {
    const path = rel.startsWith('styles/') ? rel : `styles/${key}/${rel}`;
    return library.assets[path] ?? '';
  };
  return bundleFrom(library, read, library.fontCss(key));
}

/**
 * A custom style's key is a folder name inside the library. The key comes
 * from a description the agent wrote, so anything that could leave the folder
 * ("..", separators) names no style at all.
 */
export function isStyleFolderName(key: string): boolean {
  return /^[A-Za-z0-9_][A-Za-z0-9_.-]*$/.test(key) && !key.includes('..');
}

/** The bundle of a custom style, read from the workspace library (all reads in parallel). */
export async function customBundle(
  library: StyleLibrary,
  key: string,
  readFile: StyleFileReader,
): Promise<StyleBundle> {
  if (!isStyleFolderName(key)) return { css: '', js: '', templates: {} };
  const rels = ['styles/base.css', 'styles/base.js', ...styleFilePaths(library.kind).map((p) => `styles/${key}/${p}`)];
  const texts = await Promise.all(rels.map((rel) => readFile(`${library.assetsRel}/${rel}`).catch(() => '')));
  const files = new Map(rels.map((rel, i) => [rel, texts[i] ?? '']));
  const read = (rel: string): string => files.get(rel.startsWith('styles/') ? rel : `styles/${key}/${rel}`) ?? '';
  return bundleFrom(library, read, '');
}

/** Built-in keys use the program's copy even when the workspace has a folder of that name. */
export async function styleBundle(
  library: StyleLibrary,
  key: string,
  readFile: StyleFileReader,
): Promise<StyleBundle> {
  return isBuiltinStyle(library, key) ? builtinBundle(library, key) : customBundle(library, key, readFile);
}
