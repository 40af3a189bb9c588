// AGENTS.md of a style library: the guide the agent reads before it writes
// deck.json or poster.json, or builds a custom style.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const en = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'src', 'models', 'texts', 'en.ts'), 'utf8');
function text(key) {
  const m = en.match(new RegExp(`"${key.replace(/[.]/g, '\\.')}":\\s*"((?:[^"\\\\]|\\\\.)*)"`));
  if (!m) throw new Error(`no text ${key}`);
  return JSON.parse(`"${m[1]}"`);
}

const DECK_SLOTS = `| item type | template | required anchors | optional anchors |
|---|---|---|---|
| \`cover-title\` | \`cover-title-slide.html\` | title | kicker, subtitle |
| \`section-divider\` | \`section-divider-slide.html\` | title | kicker, figure |
| \`bulleted-list\` | \`bulleted-list-slide.html\` | title, bullets | kicker |
| \`two-column\` | \`two-column-slide.html\` | title, left-body, right-body | kicker, left-heading, right-heading |
| \`big-number-stat\` | \`big-number-stat-slide.html\` | value | kicker, label |
| \`quote\` | \`quote-slide.html\` | quote | attribution |
| \`freeform\` | (none: the body is used as the slide's markup) | | |`;

const POSTER_SLOTS = `| block type | template | required anchors | optional anchors |
|---|---|---|---|
| \`headline\` | \`headline.html\` | text | kicker |
| \`subhead\` | \`subhead.html\` | text | |
| \`body\` | \`body.html\` | text | |
| \`bulleted-list\` | \`bulleted-list.html\` | bullets | heading |
| \`stat\` | \`stat.html\` | value | label |
| \`quote\` | \`quote.html\` | quote | attribution |
| \`freeform\` | (none: the body becomes the block's markup) | | |`;

const CLASSIC_COMPONENTS = `| style | its own components |
|---|---|
| \`minimalist\` | \`.divider\`, \`.divider--ink\`, \`.num-list\` (numbered bullets), \`.card\`, \`.folio\`, \`.brandmark\` |
| \`corporate\` | \`.panel\`, \`.kpi\` inside \`.kpi-grid\`, \`.badge\`, \`.slide-no\` (its page number), \`.brandmark\` |
| \`editorial\` | \`.dropcap\`, \`.pullquote\`, \`.byline\`, \`.running-head\`, \`.folio\`, \`.columns\`, \`.divider--crimson\` |
| \`bold-modern\` | \`.chip\`, \`.card\` + \`.card--gradient\`, \`.underline-gradient\`, \`.gradient-text\`, \`.divider--gradient\` |
| \`playful\` | \`.badge-pill\`, \`.card--coral\` / \`.card--mint\` / \`.card--sun\`, \`.tilt-left\` / \`.tilt-right\`, \`.highlight\` |
| every other style | \`.divider--accent\`, \`.card\`, \`.kicker--pill\`, \`.folio\`, \`.brandmark\`; \`peoples-platform\`, \`pin-and-paper\`, \`retro-zine\` and \`scatterbrain\` add a handwritten \`.scribble\` |`;

export function guide(kind, styles, { DECOR }) {
  const deck = kind === 'slides';
  const what = deck ? 'deck' : 'poster';
  const canvas = deck ? '.slide' : '.poster';
  const layouts = deck ? 'slide-layouts.css' : 'poster-layouts.css';
  const html = deck
    ? ['cover-title-slide.html', 'section-divider-slide.html', 'bulleted-list-slide.html', 'two-column-slide.html', 'big-number-stat-slide.html', 'quote-slide.html']
    : ['headline.html', 'subhead.html', 'body.html', 'bulleted-list.html', 'stat.html', 'quote.html'];
  const rows = styles.map((s) => {
    const blurb = text(`${deck ? 'slides' : 'poster'}.style.${s.key}.blurb`);
    const [look, when] = blurb.includes(' — ') ? blurb.split(' — ') : [blurb, ''];
    return `| \`${s.key}\` | ${look}; ${DECOR[s.deco].what} | ${when} |`;
  });
  return `# ${deck ? 'Slide' : 'Poster'} style library

This folder holds every style a ${what} can use. You never write the ${what}'s
HTML: you write \`${deck ? 'deck.json' : 'poster.json'}\` (and later \`${deck ? 'deck.delta.json' : 'poster.delta.json'}\`),
naming one style and listing typed items; the program assembles the HTML
from the templates below. Read this guide before choosing a style or
building a custom one.

## The library tree

\`\`\`
AGENTS.md                     this guide
styles/base.css               shared foundation (canvas size, print, reduced motion)
styles/base.js                optional viewer runtime (fit to window${deck ? ', keyboard navigation' : ''})
styles/<style>/css/           theme-tokens.css, typography.css, ${layouts}, components.css
styles/<style>/html/          ${html.join(', ')}
styles/<style>/js/            count-up-numbers.js, decor-background.js, entrance-animations.js
styles/<slug>/config.json     custom styles only: name, brief, sessionId
\`\`\`

## Pick a style

Use one style for the whole ${what}; never mix styles.

| key | personality | when to use it |
|---|---|---|
${rows.join('\n')}

## Anatomy of a style folder

Every style has exactly 13 files:

- \`css/theme-tokens.css\`: one \`:root\` block of custom properties: colours \`--bg\`, \`--bg-soft\`, \`--surface\`, \`--ink\`, \`--muted\`, \`--faint\`, \`--hairline\`, \`--accent\` (some styles add \`--accent2\`, \`--accent3\`), \`--accent-ink\` (the accent where it reads as text, else the ink), \`--on-accent\`; spacing \`--pad-x\`, \`--pad-y\`, \`--gap\`, \`--radius\`; rules \`--rule\`, \`--rule-strong\`.
- \`css/typography.css\`: \`--font-head\`, \`--font-body\` (some \`--font-mono\`, \`--font-hand\`), then the text classes at ${deck ? 'slide scale (titles 52–120 px, body 24 px)' : 'poster scale (headlines 116–150 px, body 30 px)'}.
- \`css/${layouts}\`: the canvas \`${canvas}\` (${deck ? '1280 × 720 px' : '1080 × 1440 px by default'}) and the layout helpers.
- \`css/components.css\`: lists, dividers, cards, page furniture and the style's own extras.
- \`html/*.html\`: one complete template per item type (table in "The \`data-slot\` contract").
- \`js/decor-background.js\`: the style's signature decoration, drawn behind the content.
- \`js/entrance-animations.js\`: the entrance of every \`[data-animate]\` element.
- \`js/count-up-numbers.js\`: the count-up of every \`[data-countup]\` element.

## Fast path

1. Copy the template of the item type you need.
2. Replace the placeholder copy with yours.
3. Keep every class and every \`data-*\` attribute as it is.
4. Keep the stylesheet links in their order, \`theme-tokens.css\` first.

## Shared vocabulary

- Layout: \`${canvas}\`${deck ? ', `.slide--center` (centres the content vertically), `.grid-2` (two columns), `.row`, `.fill`' : ', `.block` (one stacked piece of the poster)'}, \`.stack\` and \`.stack--tight\` (vertical stacks), \`.spacer\`.
- Text: \`.kicker\`, \`${deck ? '.title' : '.headline'}\`${deck ? ' (`.title--sm` on content slides)' : ''}, \`${deck ? '.subtitle' : '.subhead'}\`, \`.body\`, \`.caption\`, \`.stat-number\`, \`.stat-label\`, \`.quote-text\`, \`.col-heading\`, \`.list-heading\`.
- Lists: \`.bullets\` (markers in the style's own shape).
- Furniture: \`.divider--accent\`, \`.card\`, \`.kicker--pill\`, \`.folio\`, \`.brandmark\`.

## Behaviour contracts

- \`data-animate\`: the element fades in on load, one after another within its ${deck ? 'slide' : 'poster'}.
- \`data-countup="98"\` with optional \`data-prefix\` and \`data-suffix\`: the number counts up from 0 and ends as prefix + 98 + suffix. Always leave the final value as the element's text, so a document without scripts still shows it.
- Decoration needs no attribute: \`decor-background.js\` draws it behind every ${deck ? 'slide' : 'poster'}.
${deck ? `
## Style-specific components

${CLASSIC_COMPONENTS}
` : ''}
## Two ways to render

- Opened as files: each template links its stylesheets and scripts relatively, so it shows in a browser as it is.
- Rendered from a string: the ${deck ? 'Deck_Assembler' : 'Poster_Assembler'} inlines \`base.css\`, the four stylesheets, the three scripts and \`base.js\` into one standalone document. This is what the program does for the preview and the exports.

## Customising

- Re-colour through \`theme-tokens.css\` only; everything else reads those tokens.
- Fonts are set in \`typography.css\` (\`--font-head\`, \`--font-body\`).
- \`base.css\` fixes the canvas size, the print pages and reduced motion; \`base.js\` fits the canvas to the window${deck ? ' and adds keyboard navigation' : ' and, when the blocks would run past the canvas, scales them down together (a last resort: still choose an amount of content that fits)'}. Leave both as they are.

## Rules of thumb

- One style per ${what}.
${deck ? '- One `.slide` per template file.\n' : '- One `[data-block]` element per template file.\n'}- Type at ${deck ? 'slide' : 'poster'} scale: nothing smaller than ${deck ? '16' : '20'} px.
- Leave the fallback text in count-ups.
- Never rename files.

## The \`data-slot\` contract

The ${deck ? 'Deck_Assembler' : 'Poster_Assembler'} fills each item of \`${deck ? 'deck.json' : 'poster.json'}\` into its type's template through \`data-slot\` anchors:

${deck ? DECK_SLOTS : POSTER_SLOTS}

- A required anchor must exist in the template; an optional anchor whose value the item does not have is removed.
- Text slots get their value as text (never markup); \`bullets\` gets one \`li\` per bullet; \`value\` gets \`data-countup\`, \`data-prefix\` and \`data-suffix\`.
${deck
    ? '- Page numbers: the first element carrying `data-folio` receives the slide\'s 1-based position as two digits ("01", "02", … "10"); the attribute is then removed. A template without one shows no number.\n- The assembler keeps only the `.slide` element of a template and removes every `data-slot` and `data-folio` attribute.'
    : '- Each template holds one `section.poster` with a single `[data-block]` element: the assembler keeps only that element, stacks the blocks inside one `.poster` and removes `data-block` and every `data-slot`.'}
- Custom styles must keep these attributes. A custom style starts as a verbatim copy of \`minimalist\` (in \`styles/minimalist/\`) under its own slug; change its look, not its anchors.
`;
}
