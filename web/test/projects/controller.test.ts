import { describe, expect, it } from 'vitest';
import { ProjectController } from '../../src/views/projects/projectController';
import { slidesMode } from '../../src/views/projects/modes';
import type { ProjectAgentPanel } from '../../src/views/projects/projectPanel';
import { MemFs } from './memFs';

const W = '/ws';
const dir = (name: string) => `${W}/.kelvra-dunvik/slides/${name}`;
const lib = `${W}/.kelvra-dunvik/slides/.assets/styles`;
const flush = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

function fakePanel(answer: string | null) {
  const calls: string[] = [];
  const sent: [string, string][] = [];
  const panel = {
    element: document.createElement('div'),
    init() {},
    suspend() {},
    resume() {},
    refreshSkills() {},
    setChromeless() {},
    setOnSessionCreated() {},
    newConversation: () => void calls.push('new'),
    openSession: async (id: string) => void calls.push(`open ${id}`),
    sendComposed: async (visible: string, outgoing: string) => {
      sent.push([visible, outgoing]);
      return answer;
    },
    seedPrompt: (text: string, label?: string) => void calls.push(`seed ${label}: ${text.split('\n')[0]}`),
    dispose() {},
  } satisfies ProjectAgentPanel;
  return { panel, calls, sent };
}

function setup(files: Record<string, string>, answer: string | null = 'sess-9') {
  const fs = new MemFs(files);
  const p = fakePanel(answer);
  const c = new ProjectController({ mode: slidesMode, workspace: W, target: { kind: 'local' }, fs, panel: () => p.panel });
  document.body.append(c.element);
  return { fs, c, ...p };
}

const deck = JSON.stringify({ style: 'minimalist', slides: [{ type: 'cover-title', id: 's1', title: 'Hi' }] });

describe('project controller', () => {
  it.each([
    ['{"style":"minimalist","audience":"kids"}', 'create'],
    ['{"style":"minimalist"}', 'audience'],
    ['{}', 'style'],
  ])('a project with config %s and no conversation opens on the %s step, in a fresh conversation', async (config, step) => {
    const t = setup({ [`${dir('p')}/config.json`]: config });
    await t.c.openProject('p');
    await flush();
    expect(t.c.element.querySelector('.project-steps')?.getAttribute('data-step')).toBe(step);
    expect(t.calls).toEqual(['new']);
    t.c.dispose();
  });

  it('generation sends the request to show and the framed prompt, then binds the conversation', async () => {
    const t = setup({ [`${dir('p')}/config.json`]: '{"style":"minimalist","audience":"kids"}' });
    await t.c.openProject('p');
    await t.c.startGeneration('Make 3 slides');
    expect(t.sent[0]![0]).toBe('Make 3 slides');
    expect(t.sent[0]![1]).toContain('OUTPUT: write a JSON Slide_Spec to `.kelvra-dunvik/slides/p/deck.json`.');
    expect(JSON.parse(t.fs.files.get(`${dir('p')}/config.json`)!)).toEqual({ style: 'minimalist', audience: 'kids', sessionId: 'sess-9' });
    expect(t.c.element.querySelector('.project-waiting.is-generating')).not.toBeNull();
    t.c.dispose();
  });

  it('an agent that cannot start leaves the answers without a session and says so', async () => {
    const t = setup({ [`${dir('p')}/config.json`]: '{"style":"minimalist","audience":"kids"}' }, null);
    await t.c.openProject('p');
    await t.c.startGeneration('Make 3 slides');
    expect(t.c.element.querySelector('.project-error')?.textContent).toBe('Không khởi động được trợ lý. Xem chi tiết ở khung trò chuyện bên phải rồi thử lại.');
    expect(JSON.parse(t.fs.files.get(`${dir('p')}/config.json`)!)).toEqual({ style: 'minimalist', audience: 'kids' });
    t.c.dispose();
  });

  it('assembles only for the bound conversation and then shows the preview', async () => {
    const t = setup({ [`${dir('p')}/config.json`]: '{"style":"minimalist","audience":"a","sessionId":"mine"}', [`${dir('p')}/deck.json`]: deck });
    await t.c.openProject('p');
    await flush();
    expect(t.c.element.querySelector('.state-title')?.textContent).toBe('Chưa có bản xem trước');
    await t.c.handleTurnDone('other');
    expect(t.fs.files.has(`${dir('p')}/index.html`)).toBe(false);
    await t.c.handleTurnDone('mine');
    await flush();
    expect(t.fs.files.has(`${dir('p')}/index.html`)).toBe(true);
    const frame = t.c.element.querySelector('iframe.project-preview-frame')!;
    expect(frame.getAttribute('sandbox')).toBe('allow-scripts allow-popups allow-forms allow-modals');
    expect(t.c.element.querySelector('.project-edit-toggle')).not.toBeNull();
    t.c.dispose();
  });

  it.each([
    ['Biển Xanh', ['bien-xanh'], 'bien-xanh-2'],
    ['minimalist', [], 'minimalist-2'],
    ['!!!', [], /^style-\d+$/],
  ])('a new style named %j (existing %j) becomes %s, seeded and sent', async (name, existing, want) => {
    const files: Record<string, string> = { [`${dir('p')}/config.json`]: '{}' };
    for (const s of existing) files[`${lib}/${s}/config.json`] = '{}';
    const t = setup(files);
    await t.c.openProject('p');
    await t.c.startTemplateCreation(name, 'calm blues');
    const slug = t.c.editingTemplate!;
    if (typeof want === 'string') expect(slug).toBe(want);
    else expect(slug).toMatch(want);
    expect(t.fs.files.has(`${lib}/minimalist/css/theme-tokens.css`)).toBe(true);
    expect(JSON.parse(t.fs.files.get(`${lib}/${slug}/config.json`)!)).toEqual({ name, brief: 'calm blues', sessionId: 'sess-9' });
    expect(t.sent[0]![1]).toContain(`OUTPUT: a new style folder at \`.kelvra-dunvik/slides/.assets/styles/${slug}/\``);
    t.c.dispose();
  });
});
