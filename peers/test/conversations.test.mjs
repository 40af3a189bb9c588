import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SCRIPT_NAMES, SHOWCASE_MARKDOWN, expandSteps, setMarkerDir, splitPieces } from '../kiro-cli/conversations.mjs';

setMarkerDir(join(mkdtempSync(join(tmpdir(), 'conv-')), 'scenario.json'));

test('streamed Markdown is split into chunks that join back unchanged', () => {
  for (const n of [1, 2, 7, 40, 10_000]) {
    const pieces = splitPieces(SHOWCASE_MARKDOWN, n);
    assert.equal(pieces.join(''), SHOWCASE_MARKDOWN);
    assert.ok(pieces.every((p) => p.length > 0));
    assert.equal(pieces.length, Math.min(n, SHOWCASE_MARKDOWN.length));
  }
});

test('every script expands to plain steps the player knows', () => {
  const known = ['crashOnce', 'chunk', 'plan', 'toolCall', 'toolCallUpdate', 'permission', 'metadata', 'sleepMs', 'waitCancel', 'crash'];
  for (const name of SCRIPT_NAMES) {
    const steps = expandSteps([{ script: name }]);
    assert.ok(steps.length > 0, name);
    for (const s of steps) assert.ok(known.some((k) => k in s), `${name}: ${JSON.stringify(s)}`);
  }
  assert.throws(() => expandSteps([{ script: 'nope' }]), /unknown conversation script/);
  // The once-only crash happened above; the next attempt answers.
  assert.ok(!expandSteps([{ script: 'crash-once' }]).some((s) => s.crash));
});

test('the showcase holds a code block, math, a diagram, every tool kind and status, and credits', () => {
  const steps = expandSteps([{ script: 'showcase' }]);
  const text = steps.filter((s) => 'chunk' in s).map((s) => s.chunk).join('');
  for (const part of ['```python', '$$', '```mermaid', '\\frac']) assert.ok(text.includes(part), part);
  const kinds = new Set(steps.filter((s) => s.toolCall).map((s) => s.toolCall.kind));
  assert.deepEqual([...kinds].sort(), ['delete', 'edit', 'execute', 'fetch', 'move', 'other', 'read', 'search', 'think']);
  const statuses = new Set(steps.flatMap((s) => [s.toolCall?.status, s.toolCallUpdate?.status]).filter(Boolean));
  assert.deepEqual([...statuses].sort(), ['completed', 'failed', 'in_progress', 'pending']);
  assert.equal(steps.find((s) => s.metadata).metadata.meteringUsage[0].value, 1.25);
});

test('a flood streams the chunks it names, with paragraph breaks', () => {
  const steps = expandSteps([{ flood: 100 }]);
  assert.equal(steps.length, 100);
  const text = steps.map((s) => s.chunk).join('');
  assert.equal(text.split('\n\n').length, 3);
  assert.ok(text.startsWith('w0 w1 '));
});
