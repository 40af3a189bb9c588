// What the agent receives when the user asks for a deck, a poster or a
// custom style. The user sees only their own words; these texts tell the
// agent which files to write and in which format.

import { canvasOf, type AspectRatio } from './projects';
import { LIBRARY_DIRS, type ProjectKindKey } from './style';

export interface FramedInput {
  project: string;
  style: string;
  audience: string;
  request: string;
}

const KIND_DIR: Record<ProjectKindKey, string> = { slides: '.kelvra-dunvik/slides', poster: '.kelvra-dunvik/posters' };

const json = (value: unknown) => ['```json', JSON.stringify(value, null, 2), '```'];

function deckExample(style: string): unknown {
  return {
    style,
    slides: [
      { type: 'cover-title', id: 's1', kicker: 'Q3 2026', title: 'Our year in review', subtitle: 'What we built and what comes next' },
      { type: 'bulleted-list', id: 's2', title: 'Highlights', bullets: ['Launched in three new cities', 'Doubled the support team', 'Cut response times in half'] },
      { type: 'big-number-stat', id: 's3', value: '10', suffix: 'x', label: 'more customers than last year' },
      { type: 'quote', id: 's4', quote: 'The best way to predict the future is to build it.', attribution: 'A happy customer' },
    ],
  };
}

function posterExample(style: string): unknown {
  return {
    style,
    blocks: [
      { type: 'headline', id: 'b1', kicker: 'Friday 7 PM', text: 'Summer Night Market' },
      { type: 'subhead', id: 'b2', text: 'Food, music and crafts by the river' },
      { type: 'bulleted-list', id: 'b3', heading: 'What to expect', bullets: ['40 local stalls', 'Live acoustic sets', 'Free entry for kids'] },
      { type: 'stat', id: 'b4', value: '150', suffix: '+', label: 'vendors and makers' },
      { type: 'quote', id: 'b5', quote: 'The best evening of the summer.', attribution: 'Last year’s visitor' },
    ],
  };
}

function deltaExample(kind: ProjectKindKey): unknown {
  const [a, b, c] = kind === 'slides' ? ['s1', 's2', 's3'] : ['b1', 'b2', 'b3'];
  const field = kind === 'slides' ? 'entry' : 'block';
  const replaced = kind === 'slides' ? { type: 'cover-title', id: b, title: 'A sharper title' } : { type: 'headline', id: b, text: 'A sharper headline' };
  const added = kind === 'slides' ? { type: 'quote', id: 's9', quote: 'A new quote.' } : { type: 'body', id: 'b9', text: 'A new paragraph.' };
  return {
    ops: [
      { op: 'replace', [field]: replaced },
      { op: 'add', [field]: added, after: a },
      { op: 'remove', id: c },
      { op: 'reorder', order: [b, a, c] },
      { op: 'set-tokens', tokens: { '--accent': '#0aa' } },
      { op: 'clear-tokens', names: ['--accent'] },
    ],
  };
}

export function framedPrompt(kind: ProjectKindKey, input: FramedInput, modeState: AspectRatio | null): string {
  const P = `${KIND_DIR[kind]}/${input.project}`;
  const deck = kind === 'slides';
  const spec = deck ? 'deck.json' : 'poster.json';
  const delta = deck ? 'deck.delta.json' : 'poster.delta.json';
  const lines: string[] = [
    deck
      ? 'You are building a slide deck for a non-technical user, in this workspace.'
      : 'You are building a single-page visual poster for a non-technical user, in this workspace.',
    '',
    `OUTPUT: write a JSON ${deck ? 'Slide_Spec' : 'Poster_Spec'} to \`${P}/${spec}\`.`,
    `If this is a REFINEMENT of an existing ${deck ? 'deck' : 'poster'}, write only the changes to \`${P}/${delta}\` instead.`,
    '',
    `STYLE: "${input.style}"`,
    `AUDIENCE: ${input.audience || '(unspecified)'}`,
  ];
  if (!deck) {
    const { width, height } = canvasOf(modeState ?? 'a-series');
    const shape = width > height ? 'landscape' : width < height ? 'portrait' : 'square';
    lines.push(
      `CANVAS: ${width} × ${height} px (${shape}). The poster is this single fixed-size page — pick how much content fits so it fills the canvas without overflowing.`,
    );
  }
  lines.push('');
  if (deck) {
    lines.push(
      '## Slide_Spec format',
      '',
      '`deck.json` is a JSON object:',
      '',
      '```json',
      `{ "style": "${input.style}", "slides": [ ... ] }`,
      '```',
      '',
      'Each slide in the `slides` array is an object with `type`, `id` (unique stable identifier), and content slots.',
      '',
      '### Slide types and their slots',
      '',
      '| Type | Required slots | Optional slots |',
      '|---|---|---|',
      '| cover-title | title (string) | kicker, subtitle |',
      '| section-divider | title (string) | kicker, figure |',
      '| bulleted-list | title (string), bullets (string[]) | kicker |',
      '| two-column | title (string), left ({body, heading?}), right ({body, heading?}) | kicker |',
      '| big-number-stat | value (string) | kicker, prefix, suffix, label |',
      '| quote | quote (string) | attribution |',
      '| freeform | body (raw HTML string) | — |',
      '',
      '### Example',
      '',
      ...json(deckExample(input.style)),
    );
  } else {
    lines.push(
      '## Poster_Spec format',
      '',
      '`poster.json` is a JSON object:',
      '',
      '```json',
      `{ "style": "${input.style}", "blocks": [ ... ] }`,
      '```',
      '',
      'A poster is ONE page composed of an ordered list of content BLOCKS, stacked top to bottom. Each block is an object with `type`, `id` (unique stable identifier), and content slots.',
      '',
      '### Block types and their slots',
      '',
      '| Type | Required slots | Optional slots |',
      '|---|---|---|',
      '| headline | text (string) | kicker |',
      '| subhead | text (string) | — |',
      '| body | text (string) | — |',
      '| bulleted-list | bullets (string[]) | heading |',
      '| stat | value (string) | prefix, suffix, label |',
      '| quote | quote (string) | attribution |',
      '| freeform | body (raw HTML string) | — |',
      '',
      '### Example',
      '',
      ...json(posterExample(input.style)),
    );
  }
  lines.push(
    '',
    '## Optional: theme overrides',
    '',
    `You MAY add an optional \`theme\` object to \`${spec}\` that re-values the chosen style's theme tokens — a map of CSS custom-property names to single values:`,
    '',
    '```json',
    '"theme": { "--accent": "#0aa", "--title-size": "72px" }',
    '```',
    '',
    '- Keys must be CSS custom-property names (they start with `--`).',
    '- Values are a single token value only — NEVER selectors, rules, braces, semicolons, or any other CSS. The `theme` map cannot carry arbitrary CSS.',
    '- OMIT `theme` entirely unless the user explicitly asks to change the look.',
    '',
    '## Refine_Delta format (for refinements only)',
    '',
    `When refining an existing ${deck ? 'deck' : 'poster'}, write \`${delta}\` with only the changes:`,
    '',
    ...json(deltaExample(kind)),
    '',
    'To adjust the look during refinement, use `set-tokens` to add or replace theme-token overrides and `clear-tokens` to remove them by name (same token-only rules as the `theme` map above).',
    '',
    '## Rules',
    '',
  );
  if (deck) {
    lines.push(
      "- Write ALL slide content in the same language as the user's request below.",
      '- Use the structured slide types above; use "freeform" only as a last resort when no structured type fits.',
      '- Tailor content depth and tone to the audience.',
      '- Each `id` must be unique and stable across refinements.',
      '- For big-number-stat: `value` is the animated number; `prefix`/`suffix` wrap it (e.g. value:"10", suffix:"x" → "10x").',
      '- For two-column: `left` and `right` are objects with required `body` and optional `heading`.',
    );
  } else {
    lines.push(
      "- Write ALL poster content in the same language as the user's request below.",
      '- Use the structured block types above; use "freeform" only as a last resort when no structured type fits.',
      '- Keep a poster focused: a handful of blocks (a headline plus a few supporting blocks) reads best on one page.',
      '- Tailor content depth and tone to the audience.',
      '- Each `id` must be unique and stable across refinements.',
      '- For stat: `value` is the animated number; `prefix`/`suffix` wrap it (e.g. value:"10", suffix:"x" → "10x").',
    );
  }
  lines.push('', 'The user wants to create:', input.request);
  return lines.join('\n');
}

export function templatePrompt(kind: ProjectKindKey, input: { slug: string; brief: string }): string {
  const L = LIBRARY_DIRS[kind];
  const S = `${L}/styles/${input.slug}`;
  const deck = kind === 'slides';
  const noun = deck ? 'slide' : 'poster';
  return [
    `You are creating a NEW reusable ${noun} STYLE (a template theme) for a non-technical user. It will be reused later to build ${deck ? 'slide decks' : 'posters'} in this workspace.`,
    '',
    `OUTPUT: a new style folder at \`${S}/\` that follows the ${noun} component library's conventions exactly. Do NOT build a ${deck ? 'slide deck' : 'poster'} and do NOT create an index.html — only the reusable style folder.`,
    '',
    `First, read \`${L}/AGENTS.md\` to learn the library structure, the shared class / \`data-*\` vocabulary, and the required file anatomy. A complete reference style is available at \`${L}/styles/minimalist/\`.`,
    '',
    `Build the new "${input.slug}" style by COPYING the minimalist style as the structural skeleton, then restyling it:`,
    `1. Recreate all 13 files of \`${L}/styles/minimalist/\` under \`${S}/\`, keeping the SAME filenames and folder layout (css/, html/, js/).`,
    `2. Restyle \`css/theme-tokens.css\` (palette, spacing, radius), \`css/typography.css\` (font families + sizes), and \`css/components.css\` to express the look described below. Adjust \`css/${deck ? 'slide' : 'poster'}-layouts.css\` only if the look needs it.`,
    '3. Update `js/decor-background.js` so the injected background chrome matches the new look. Keep `js/entrance-animations.js` and `js/count-up-numbers.js` working.',
    deck
      ? '4. Keep the shared class names and `data-*` attributes IDENTICAL (`.slide`, `.title`, `.kicker`, `.bullets`, `data-animate`, `data-countup`, …) so templates stay portable, and keep every `.slide` at 1280×720.'
      : '4. Keep the shared class names and `data-*` attributes IDENTICAL (`.poster`, `.headline`, `.kicker`, `.bullets`, `data-block`, `data-slot`, `data-animate`, `data-countup`, …) so templates stay portable, and keep the `.poster` canvas at 1080×1440.',
    deck
      ? '5. Keep each `html/*.html` file a standalone slide document; update only its placeholder copy as needed to showcase the style.'
      : '5. Keep each `html/*.html` file a standalone block document with its `[data-block]` wrapper and `data-slot` anchors; update only its placeholder copy as needed to showcase the style.',
    '',
    'Do not modify the other existing styles. When you are done, briefly tell the user the style is ready to pick.',
    '',
    'The look the user wants:',
    input.brief,
  ].join('\n');
}

export function templateEditPrompt(kind: ProjectKindKey, input: { slug: string; name: string; brief: string }): string {
  const L = LIBRARY_DIRS[kind];
  const S = `${L}/styles/${input.slug}`;
  const lines =
    kind === 'slides'
      ? [
          `Continue editing the existing custom slide style "${input.name}" at \`${S}/\`.`,
          `Keep the slide component library conventions (see \`${L}/AGENTS.md\`): the 13-file anatomy, the shared class / data-* vocabulary, and the 1280×720 \`.slide\` canvas. Edit the files in place — do not create a slide deck.`,
        ]
      : [
          `Continue editing the existing custom poster style "${input.name}" at \`${S}/\`.`,
          `Keep the poster component library conventions (see \`${L}/AGENTS.md\`): the 13-file anatomy, the shared class / data-* vocabulary, the \`[data-block]\`/\`data-slot\` contract, and the 1080×1440 \`.poster\` canvas. Edit the files in place — do not create a poster.`,
        ];
  lines.push(input.brief ? `\nThe original brief was: ${input.brief}` : '');
  lines.push("\nWhat I'd like to change:");
  return lines.join('\n');
}
