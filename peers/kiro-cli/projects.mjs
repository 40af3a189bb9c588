// Deck and poster turns of the ACP stand-in: the agent writes what the
// program's generation prompts ask for, at the paths those prompts name.
//
// Steps (the paths come from the prompt, so the program's own wording is
// what the stand-in follows):
//   {projectSpec: {items?, style?}}   writes the description at the "OUTPUT: write a
//        JSON ..._Spec to `P`" path of the session's framed prompt, in the
//        prompt's STYLE unless `style` is given; `items` are the slides or
//        blocks (a small default deck or poster otherwise)
//   {projectDelta: {ops, style?}}     writes the refine delta at the prompt's
//        "write only the changes to `P`" path
//   {projectStyle: {tokens?, drop?}}  builds the custom style the "OUTPUT: a
//        new style folder at `S/`" prompt asks for by copying the reference
//        style it names; `tokens` re-value theme tokens, `drop` lists style
//        files left out (a broken style)
// The framed prompt of a session is remembered beside the scenario, so a
// later refinement in the same conversation finds its paths again.
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';

let stateFile = null;

export function setProjectStateDir(scenarioPath) {
  stateFile = join(dirname(scenarioPath), 'projects-state.json');
}

function loadState() {
  try {
    return JSON.parse(readFileSync(stateFile, 'utf8'));
  } catch {
    return {};
  }
}

function promptText(params) {
  return (params.prompt ?? []).filter((b) => b.type === 'text').map((b) => b.text).join('\n');
}

/** Records what a framed or style prompt asks for, per session. */
export function notePrompt(params) {
  if (!stateFile) return;
  const text = promptText(params);
  const spec = /OUTPUT: write a JSON (Slide|Poster)_Spec to `([^`]+)`/.exec(text);
  const style = /OUTPUT: a new style folder at `([^`]+)\/`/.exec(text);
  if (!spec && !style) return;
  const state = loadState();
  const entry = state[params.sessionId] ?? {};
  if (spec) {
    entry.kind = spec[1] === 'Slide' ? 'slides' : 'poster';
    entry.spec = spec[2];
    entry.delta = /write only the changes to `([^`]+)`/.exec(text)?.[1];
    entry.style = /^STYLE: "([^"]*)"$/m.exec(text)?.[1];
  }
  if (style) {
    entry.styleDir = style[1];
    entry.reference = /A complete reference style is available at `([^`]+)\/`/.exec(text)?.[1];
  }
  state[params.sessionId] = entry;
  mkdirSync(dirname(stateFile), { recursive: true });
  writeFileSync(stateFile, JSON.stringify(state, null, 2));
}

const DEFAULT_SLIDES = [
  { type: 'cover-title', id: 's1', kicker: 'Quý 3 · 2026', title: 'Báo cáo kết quả kinh doanh', subtitle: 'Những gì đã làm được và bước tiếp theo' },
  { type: 'bulleted-list', id: 's2', title: 'Điểm nổi bật', bullets: ['Mở rộng ra ba thành phố mới', 'Đội hỗ trợ tăng gấp đôi', 'Thời gian phản hồi giảm một nửa'] },
  { type: 'big-number-stat', id: 's3', kicker: 'Tăng trưởng', value: '42', suffix: '%', label: 'khách hàng mới so với năm trước' },
  { type: 'quote', id: 's4', quote: 'Làm tốt những điều đơn giản là điều khó nhất.', attribution: 'Một khách hàng thân thiết' },
];

const DEFAULT_BLOCKS = [
  { type: 'headline', id: 'b1', kicker: 'Thứ Sáu · 19:00', text: 'Chợ đêm mùa hè' },
  { type: 'subhead', id: 'b2', text: 'Ẩm thực, âm nhạc và đồ thủ công bên bờ sông' },
  { type: 'bulleted-list', id: 'b3', heading: 'Có gì vui', bullets: ['40 gian hàng địa phương', 'Nhạc sống acoustic', 'Trẻ em vào cửa miễn phí'] },
  { type: 'stat', id: 'b4', value: '150', suffix: '+', label: 'nhà làm nghề tham gia' },
];

function sessionEntry(sessionId) {
  const entry = loadState()[sessionId];
  if (!entry) throw new Error(`no framed prompt seen in session ${sessionId}`);
  return entry;
}

function write(rel, text) {
  const path = resolve(process.cwd(), rel);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, text);
  return path;
}

/** Plays a project step; answers the chat line to show, or null when the step is not ours. */
export function projectStep(step, { sessionId }) {
  if ('projectSpec' in step) {
    const e = sessionEntry(sessionId);
    const o = step.projectSpec ?? {};
    const listKey = e.kind === 'slides' ? 'slides' : 'blocks';
    const items = o.items ?? (e.kind === 'slides' ? DEFAULT_SLIDES : DEFAULT_BLOCKS);
    write(e.spec, JSON.stringify({ style: o.style ?? e.style, [listKey]: items }, null, 2));
    return `Đã ghi ${e.spec}.`;
  }
  if ('projectDelta' in step) {
    const e = sessionEntry(sessionId);
    const o = step.projectDelta ?? {};
    write(e.delta, JSON.stringify(o.style ? { style: o.style, ops: o.ops ?? [] } : { ops: o.ops ?? [] }, null, 2));
    return `Đã ghi ${e.delta}.`;
  }
  if ('projectStyle' in step) {
    const e = sessionEntry(sessionId);
    const o = step.projectStyle ?? {};
    const from = resolve(process.cwd(), e.reference);
    const to = resolve(process.cwd(), e.styleDir);
    // The program wrote config.json there already; it stays.
    for (const sub of ['css', 'html', 'js']) cpSync(join(from, sub), join(to, sub), { recursive: true });
    const tokensPath = join(to, 'css', 'theme-tokens.css');
    let tokens = readFileSync(tokensPath, 'utf8');
    for (const [name, value] of Object.entries(o.tokens ?? {})) {
      tokens = tokens.replace(new RegExp(`(${name}:\\s*)[^;]+;`), `$1${value};`);
    }
    writeFileSync(tokensPath, tokens);
    for (const rel of o.drop ?? []) if (existsSync(join(to, rel))) rmSync(join(to, rel));
    return `Phong cách đã sẵn sàng tại ${e.styleDir}.`;
  }
  return null;
}
