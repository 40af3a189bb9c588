import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { notePrompt, projectStep, setProjectStateDir } from '../kiro-cli/projects.mjs';

const framed = [
  'You are building a slide deck for a non-technical user, in this workspace.',
  '',
  'OUTPUT: write a JSON Slide_Spec to `.kelvra-dunvik/slides/q3/deck.json`.',
  'If this is a REFINEMENT of an existing deck, write only the changes to `.kelvra-dunvik/slides/q3/deck.delta.json` instead.',
  '',
  'STYLE: "coral"',
].join('\n');

test('the project steps write where the session\'s prompts ask, also in a later turn', () => {
  const home = mkdtempSync(join(tmpdir(), 'kd-projects-'));
  const ws = join(home, 'ws');
  mkdirSync(ws);
  const before = process.cwd();
  process.chdir(ws);
  try {
    setProjectStateDir(join(home, 'acp-scenario.json'));
    notePrompt({ sessionId: 's', prompt: [{ type: 'text', text: framed }] });
    notePrompt({ sessionId: 's', prompt: [{ type: 'text', text: 'make it shorter' }] });
    projectStep({ projectSpec: {} }, { sessionId: 's' });
    const spec = JSON.parse(readFileSync(join(ws, '.kelvra-dunvik/slides/q3/deck.json'), 'utf8'));
    assert.equal(spec.style, 'coral');
    assert.equal(spec.slides[0].type, 'cover-title');
    projectStep({ projectDelta: { ops: [{ op: 'remove', id: 's2' }] } }, { sessionId: 's' });
    assert.deepEqual(JSON.parse(readFileSync(join(ws, '.kelvra-dunvik/slides/q3/deck.delta.json'), 'utf8')), { ops: [{ op: 'remove', id: 's2' }] });

    const lib = '.kelvra-dunvik/slides/.assets';
    for (const f of ['css/theme-tokens.css', 'html/quote-slide.html', 'js/decor-background.js']) {
      mkdirSync(join(ws, lib, 'styles/minimalist', f, '..'), { recursive: true });
      writeFileSync(join(ws, lib, 'styles/minimalist', f), f.endsWith('.css') ? ':root {\n  --accent: #141414;\n}\n' : 'x');
    }
    notePrompt({ sessionId: 't', prompt: [{ type: 'text', text: `OUTPUT: a new style folder at \`${lib}/styles/sea/\` that follows\nA complete reference style is available at \`${lib}/styles/minimalist/\`.` }] });
    projectStep({ projectStyle: { tokens: { '--accent': '#0aa' }, drop: ['html/quote-slide.html'] } }, { sessionId: 't' });
    assert.match(readFileSync(join(ws, lib, 'styles/sea/css/theme-tokens.css'), 'utf8'), /--accent: #0aa;/);
    assert.equal(existsSync(join(ws, lib, 'styles/sea/html/quote-slide.html')), false);
    assert.equal(projectStep({ chunk: 'x' }, { sessionId: 's' }), null);
  } finally {
    process.chdir(before);
  }
});
