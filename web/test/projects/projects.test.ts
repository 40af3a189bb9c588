import { describe, expect, it } from 'vitest';
import { normalizeAspectRatio, parseProjectConfig, projectPaths, PROJECT_KINDS, ProjectStore } from '../../src/models/projects/projects';
import { MemFs } from './memFs';

const local = { kind: 'local' } as const;
const W = '/home/u/ws';

describe('project folders and configuration', () => {
  it.each([
    ['C:\\work\\', 'C:\\work/.kelvra-dunvik/slides/name'],
    ['/home/u/ws/', '/home/u/ws/.kelvra-dunvik/slides/name'],
    ['/home/u/ws//\\', '/home/u/ws/.kelvra-dunvik/slides/name'],
  ])('workspace %j gives one "/" before the kind folder', (ws, dir) => {
    expect(projectPaths(PROJECT_KINDS.slides, ws, 'name').dir).toBe(dir);
  });

  it('keeps only the known fields of config.json, in order; a merge rewrites the file without the rest', async () => {
    const cfgPath = `${W}/.kelvra-dunvik/posters/p/config.json`;
    const fs = new MemFs({ [cfgPath]: JSON.stringify({ extra: 1, audience: 5, sessionId: 's', style: '', aspectRatio: 'A4' }) });
    const store = new ProjectStore(PROJECT_KINDS.poster, fs);
    expect(await store.readConfig(W, 'p', local)).toEqual({ aspectRatio: 'A4', sessionId: 's' });
    expect((await store.readOpenState(W, 'p', local)).modeState).toBe('a-series');
    await store.persistAnswers(W, 'p', { style: 'minimalist', audience: 'kids' }, 'story', local);
    expect(fs.files.get(cfgPath)).toBe('{\n  "aspectRatio": "story",\n  "sessionId": "s",\n  "style": "minimalist",\n  "audience": "kids"\n}\n');
    await store.clearProjectSession(W, 'p', local);
    expect(Object.keys(JSON.parse(fs.files.get(cfgPath)!))).toEqual(['style', 'aspectRatio', 'audience']);
  });

  it.each([
    ['not json', {}],
    ['[1]', {}],
    ['{"style":"coral","aspectRatio":"square"}', { style: 'coral' }],
  ])('slides config %j reads as %j', (text, want) => {
    expect(parseProjectConfig(PROJECT_KINDS.slides, text)).toEqual(want);
  });

  it('lists project folders by name without the library folder; a missing kind folder lists nothing', async () => {
    const fs = new MemFs();
    const store = new ProjectStore(PROJECT_KINDS.slides, fs);
    expect(await store.listProjects(W, local)).toEqual([]);
    await store.createProject(W, 'zeta', local);
    await store.createProject(W, 'alpha', local);
    fs.files.set(`${W}/.kelvra-dunvik/slides/alpha/index.html`, '<html>');
    fs.files.set(`${W}/.kelvra-dunvik/slides/.assets/AGENTS.md`, '#');
    fs.files.set(`${W}/.kelvra-dunvik/slides/loose.txt`, '');
    expect(await store.listProjects(W, local)).toEqual([
      { name: 'alpha', path: `${W}/.kelvra-dunvik/slides/alpha`, hasIndex: true },
      { name: 'zeta', path: `${W}/.kelvra-dunvik/slides/zeta`, hasIndex: false },
    ]);
    expect(fs.files.get(`${W}/.kelvra-dunvik/slides/zeta/config.json`)).toBe('{}\n');
  });

  it('names a new project uniquely, with a time-stamped name when the entry slugs to nothing', async () => {
    const fs = new MemFs();
    const store = new ProjectStore(PROJECT_KINDS.slides, fs);
    await store.createProject(W, 'deck', local);
    await store.createProject(W, 'deck-2', local);
    expect(await store.newProjectName(W, 'deck', 'deck', local)).toBe('deck-3');
    expect(await store.newProjectName(W, '', 'poster', local, 1700000000000)).toBe('poster-1700000000000');
  });

  it('normalises unknown aspect ratios to a-series', () => {
    expect(['square', 'A4', '', undefined, 3].map(normalizeAspectRatio)).toEqual(['square', 'a-series', 'a-series', 'a-series', 'a-series']);
  });
});
