// Scripted conversations of the ACP stand-in: whole turns a scenario names
// instead of spelling out every step, so the window can be shown a realistic
// answer. A scenario step {script: NAME} expands into the script's steps;
// {markdown: TEXT, pieces: N, delayMs: D} streams TEXT in N chunks split at
// arbitrary points (the receiver must join them unchanged), D ms apart;
// {flood: N} streams N small chunks as fast as the connection takes them.
//
// Scripts:
//   showcase          Markdown with a code block, inline and display math and
//                     a mermaid diagram; a plan that progresses; a group of
//                     tool calls of every kind and status; credits metadata
//   permission        a tool call that asks permission (all four option kinds),
//                     then finishes or reports the refusal
//   permission-wait   asks permission and waits: only a cancel ends the turn
//   crash-after-tool  streams, starts a tool call, then the process dies
//   crash-early       streams, then the process dies before any tool call
//   credits           a short answer with credits and duration metadata
//   crash-once        dies on its first attempt only, then answers
//   thousand          a thousand tool calls (many pages of the events cache)
//
// pickTurn: {byPrompt: {word: steps}} chooses a turn by the prompt's words.
// newSessionId: with {uniqueSessions: true} every session/new answers a new id.

import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

export const SHOWCASE_MARKDOWN = [
  '## Báo cáo doanh thu',
  '',
  'Tôi đã đọc **sales.csv** và tính tổng theo quý:',
  '',
  '- Quý 1: 120 triệu',
  '- Quý 2: 135 triệu',
  '',
  '```python',
  'import csv',
  'rows = list(csv.DictReader(open("sales.csv")))',
  'total = sum(float(r["amount"]) for r in rows)',
  '```',
  '',
  'Tăng trưởng là $g = \\frac{135 - 120}{120} = 12.5\\%$, và tổng năm:',
  '',
  '$$\\sum_{q=1}^{4} R_q = 510$$',
  '',
  '```mermaid',
  'graph LR',
  '  A[sales.csv] --> B[Tổng hợp]',
  '  B --> C[report.md]',
  '```',
  '',
  'Kết quả đã lưu vào report.md.',
].join('\n');

const TOOL_KINDS = ['read', 'edit', 'delete', 'move', 'search', 'execute', 'think', 'fetch', 'other'];

function textContent(text) {
  return [{ type: 'content', content: { type: 'text', text } }];
}

function credits(value, durationMs) {
  return { metadata: { meteringUsage: [{ unit: 'credit', value }], turnDurationMs: durationMs } };
}

function plan(statuses) {
  const names = ['Đọc dữ liệu', 'Tính toán', 'Viết báo cáo'];
  return { plan: names.map((content, i) => ({ content, status: statuses[i], priority: 'medium' })) };
}

// Updates carry only what changed, as real agents send them: every other
// call reports its output and its end in separate updates.
function toolGroup() {
  const steps = [];
  TOOL_KINDS.forEach((kind, i) => {
    const toolCallId = `tc-${kind}`;
    const title = kind === 'read' ? 'Read sales.csv' : kind === 'edit' ? 'Write report.md' : `${kind} step ${i + 1}`;
    steps.push({ toolCall: { toolCallId, title, kind, status: 'pending', locations: [{ path: 'sales.csv' }] } });
    steps.push({ toolCallUpdate: { toolCallId, status: 'in_progress' } });
    const status = kind === 'delete' ? 'failed' : 'completed';
    const content = textContent(`${kind}: ${status}`);
    if (i % 2 === 0) steps.push({ toolCallUpdate: { toolCallId, status, content } });
    else steps.push({ toolCallUpdate: { toolCallId, content } }, { toolCallUpdate: { toolCallId, status } });
  });
  return steps;
}

const PERMISSION_OPTIONS = [
  { optionId: 'allow-once', name: 'Allow once', kind: 'allow_once' },
  { optionId: 'allow-always', name: 'Always allow', kind: 'allow_always' },
  { optionId: 'reject-once', name: 'Reject', kind: 'reject_once' },
  { optionId: 'reject-always', name: 'Never', kind: 'reject_always' },
];

const writeCall = { toolCallId: 'tc-write', title: 'Write report.md', kind: 'edit', status: 'pending', locations: [{ path: 'report.md' }] };

const SCRIPTS = {
  showcase: () => [
    plan(['in_progress', 'pending', 'pending']),
    { markdown: 'Tôi sẽ đọc dữ liệu trước.', pieces: 3, delayMs: 20 },
    ...toolGroup(),
    plan(['completed', 'completed', 'in_progress']),
    { markdown: SHOWCASE_MARKDOWN, pieces: 40, delayMs: 15 },
    plan(['completed', 'completed', 'completed']),
    credits(1.25, 4200),
  ],
  permission: () => [
    { markdown: 'Tôi cần ghi tệp report.md.', pieces: 2 },
    { toolCall: writeCall },
    { permission: { toolCall: writeCall, options: PERMISSION_OPTIONS } },
    { toolCallUpdate: { toolCallId: writeCall.toolCallId, status: 'completed', content: textContent('wrote 1.2 kB') } },
    { markdown: 'Xong, đã ghi report.md.', pieces: 2 },
    credits(0.4, 1500),
  ],
  'permission-wait': () => [
    { toolCall: writeCall },
    { permission: { toolCall: writeCall, options: PERMISSION_OPTIONS } },
    { waitCancel: true },
  ],
  'crash-after-tool': () => [
    { markdown: 'Đang di chuyển các tệp…', pieces: 2 },
    { toolCall: { toolCallId: 'tc-move', title: 'Move drafts/ to archive/', kind: 'move', status: 'in_progress' } },
    { sleepMs: 50 },
    { crash: { stderr: 'panic: stand-in crashed mid-turn\n', code: 101 } },
  ],
  'crash-early': () => [
    { markdown: 'Đang suy nghĩ…', pieces: 2 },
    { crash: { stderr: 'panic: stand-in crashed before any tool\n', code: 101 } },
  ],
  credits: () => [{ markdown: 'Đã nhận.', pieces: 1 }, credits(0.75, 900)],
  // Dies on the first attempt only (a marker file beside the scenario remembers
  // it), so an automatic resend succeeds.
  'crash-once': () => [
    { markdown: 'Đang suy nghĩ…', pieces: 2 },
    { crashOnce: 'crash-once' },
    { markdown: 'Đã khôi phục và hoàn tất yêu cầu.', pieces: 3 },
    credits(0.2, 700),
  ],
  // A thousand tool calls: a conversation whose events fill many cache pages.
  thousand: () => Array.from({ length: 1000 }, (_, i) => ({
    toolCall: { toolCallId: `tc-${i}`, title: `Bước ${i + 1}`, kind: 'other', status: 'completed' },
  })),
};

let markerDir = '.';
/** Where the once-only markers live (beside the scenario file). */
export function setMarkerDir(scenarioPath) {
  markerDir = dirname(scenarioPath);
}

/** Splits text into `pieces` chunks at points that vary with the text, never losing a character. */
export function splitPieces(text, pieces) {
  const n = Math.max(1, Math.min(pieces ?? 1, text.length || 1));
  const out = [];
  let at = 0;
  for (let i = 0; i < n; i++) {
    const rest = text.length - at;
    const left = n - i;
    const size = i === n - 1 ? rest : Math.max(1, Math.round((rest / left) * (0.5 + ((i * 7919) % 10) / 10)));
    out.push(text.slice(at, at + size));
    at += size;
  }
  return out.filter((p) => p.length > 0);
}

/** The text of a flood of `count` chunks: words, with a paragraph break every 40 chunks. */
export function floodChunks(count) {
  const out = new Array(count);
  for (let i = 0; i < count; i++) out[i] = i % 40 === 39 ? `w${i}.\n\n` : `w${i} `;
  return out;
}

/** Replaces script and markdown steps by the plain steps they stand for. */
export function expandSteps(steps) {
  const out = [];
  for (const step of steps ?? []) {
    if (step && typeof step.script === 'string') {
      const make = SCRIPTS[step.script];
      if (!make) throw new Error(`unknown conversation script ${step.script}`);
      out.push(...expandSteps(make()));
    } else if (step && typeof step.crashOnce === 'string') {
      const marker = join(markerDir, `${step.crashOnce}.done`);
      if (!existsSync(marker)) {
        mkdirSync(markerDir, { recursive: true });
        writeFileSync(marker, '1');
        out.push({ crash: { stderr: 'panic: stand-in crashed once\n', code: 101 } });
      }
    } else if (step && typeof step.flood === 'number') {
      for (const chunk of floodChunks(step.flood)) out.push({ chunk });
    } else if (step && typeof step.markdown === 'string') {
      for (const piece of splitPieces(step.markdown, step.pieces)) {
        out.push({ chunk: piece });
        if (step.delayMs) out.push({ sleepMs: step.delayMs });
      }
    } else out.push(step);
  }
  return out;
}

export const SCRIPT_NAMES = Object.keys(SCRIPTS);

/** Text of a prompt's text blocks, joined. */
export function promptText(params) {
  return (params?.prompt ?? []).filter((b) => b?.type === 'text').map((b) => b.text).join('\n');
}

// Each conversation has an agent process of its own, so a turn count cannot
// tell conversations apart: {byPrompt: {word: steps}} plays the steps of the
// first word the prompt contains; other prompts fall back to `turns`.
export function pickTurn(scenario, params, turnIndex) {
  const text = promptText(params);
  for (const [word, steps] of Object.entries(scenario.byPrompt ?? {})) if (text.includes(word)) return steps;
  const turns = scenario.turns ?? [[{ chunk: 'ok' }]];
  return turns[Math.min(turnIndex, turns.length - 1)] ?? [];
}

let sessionCount = 0;
// One agent process serves one session, but a conversation test starts many
// processes: with {uniqueSessions: true} each new session gets its own id
// (the scenario's sessionId, else "sess", then "-", the process id and a count).
export function newSessionId(scenario) {
  const base = scenario.sessionId ?? 'sess-1';
  if (!scenario.uniqueSessions) return base;
  sessionCount += 1;
  return `${scenario.sessionId ?? 'sess'}-${process.pid}-${sessionCount}`;
}
