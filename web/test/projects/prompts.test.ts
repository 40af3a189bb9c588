import { describe, expect, it } from 'vitest';
import { framedPrompt, templateEditPrompt, templatePrompt } from '../../src/models/projects/prompts';

const input = { project: 'q3', style: 'coral', audience: '', request: 'Line one\n\nline two' };

describe('generation prompts', () => {
  it('names the files, the style and an unspecified audience; ends with the request as typed', () => {
    const lines = framedPrompt('slides', input, null).split('\n');
    expect(lines.slice(0, 8)).toEqual([
      'You are building a slide deck for a non-technical user, in this workspace.',
      '',
      'OUTPUT: write a JSON Slide_Spec to `.kelvra-dunvik/slides/q3/deck.json`.',
      'If this is a REFINEMENT of an existing deck, write only the changes to `.kelvra-dunvik/slides/q3/deck.delta.json` instead.',
      '',
      'STYLE: "coral"',
      'AUDIENCE: (unspecified)',
      '',
    ]);
    expect(framedPrompt('slides', input, null).endsWith('The user wants to create:\nLine one\n\nline two')).toBe(true);
  });

  it.each([
    ['landscape', 'CANVAS: 1920 × 1080 px (landscape).'],
    ['square', 'CANVAS: 1080 × 1080 px (square).'],
    ['a-series', 'CANVAS: 1240 × 1754 px (portrait).'],
  ] as const)('a %s poster says %s', (ratio, line) => {
    const text = framedPrompt('poster', { ...input, audience: 'kids' }, ratio);
    expect(text).toContain(`AUDIENCE: kids\n${line} The poster is this single fixed-size page`);
    expect(text).toContain('`.kelvra-dunvik/posters/q3/poster.delta.json`');
    expect(text).not.toContain('two-column');
  });

  it('shows example specs and deltas that our own parsers accept', async () => {
    const { parseSpec, parseDelta } = await import('../../src/models/projects/spec');
    for (const kind of ['slides', 'poster'] as const) {
      const blocks = [...framedPrompt(kind, input, 'square').matchAll(/```json\n([\s\S]*?)\n```/g)].map((m) => m[1]!);
      expect(parseSpec(kind, blocks[1]!).ok, `${kind} example`).toBe(true);
      const delta = parseDelta(kind, blocks[3]!);
      expect(delta.ok && delta.value.ops.map((o) => o.op), `${kind} delta`).toEqual(['replace', 'add', 'remove', 'reorder', 'set-tokens', 'clear-tokens']);
    }
  });

  it('asks for a style folder, and continues one with or without its brief', () => {
    expect(templatePrompt('poster', { slug: 'sea', brief: 'calm blues' })).toContain(
      'OUTPUT: a new style folder at `.kelvra-dunvik/posters/.assets/styles/sea/` that follows the poster component library',
    );
    expect(templatePrompt('slides', { slug: 'sea', brief: 'calm blues' }).endsWith('The look the user wants:\ncalm blues')).toBe(true);
    expect(templateEditPrompt('slides', { slug: 'sea', name: 'Sea', brief: '' }).split('\n').slice(2)).toEqual(['', '', "What I'd like to change:"]);
    expect(templateEditPrompt('slides', { slug: 'sea', name: 'Sea', brief: 'b' }).split('\n').slice(2)).toEqual(['', 'The original brief was: b', '', "What I'd like to change:"]);
  });
});
