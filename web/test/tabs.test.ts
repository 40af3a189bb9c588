import { describe, expect, it, vi } from 'vitest';
import { addonMeter, formatFigure, usageMeter } from '../src/models/credits';
import { advanceSteps, initialSteps } from '../src/models/loginSteps';
import { bannerHref, normalizeRemotePath, parentPath } from '../src/models/paths';
import {
  closeTab,
  getAgentMode,
  loadTabs,
  openTab,
  reorderTab,
  returnHomeAtNextStart,
  setAgentMode,
  type TabState,
} from '../src/models/tabs';
import { TabStrip, tabForKey } from '../src/app/shell/tabStrip';

const local = { kind: 'local' } as const;
const ssh = (host: string) => ({ kind: 'ssh', host }) as const;

function stateOf(...paths: string[]): TabState {
  let s: TabState = { tabs: [{ id: 'home', kind: 'home' }], activeId: 'home' };
  for (const p of paths) s = openTab(s, local, p);
  return s;
}
const ids = (s: TabState) => s.tabs.map((t) => t.id);
const wsId = (p: string) => `ws:local::${p}`;

describe('stored tabs', () => {
  const store = (v: unknown) => localStorage.setItem('kelvra.tabs', typeof v === 'string' ? v : JSON.stringify(v));
  const ws = (workspace: unknown, target: unknown = local, extra: object = {}) => ({ kind: 'workspace', workspace, target, ...extra });

  it.each([
    ['not JSON', '{', ['home'], 'home'],
    ['tabs not a list', { tabs: 3, activeId: 'home' }, ['home'], 'home'],
    ['no Home: it comes first', { tabs: [ws('/a')], activeId: wsId('/a') }, ['home', wsId('/a')], wsId('/a')],
    ['Home in the middle moves to the front, a second Home goes', { tabs: [ws('/a'), { kind: 'home' }, ws('/b'), { kind: 'home' }] }, ['home', wsId('/a'), wsId('/b')], 'home'],
    ['bad entries are dropped', { tabs: [ws(''), ws('/x', { kind: 'ssh' }), { kind: 'other' }, 7, ws('/ok')] }, ['home', wsId('/ok')], 'home'],
    ['an unknown active id falls back to the first tab', { tabs: [{ kind: 'home' }, ws('/a')], activeId: 'ws:gone' }, ['home', wsId('/a')], 'home'],
    ['an active SSH tab starts on Home but stays listed', { tabs: [{ kind: 'home' }, ws('/r', ssh('box'))], activeId: 'ws:ssh:box::/r' }, ['home', 'ws:ssh:box::/r'], 'home'],
    ['a stale stored id is recomputed', { tabs: [{ kind: 'home' }, { ...ws('/a'), id: 'ws:wrong' }], activeId: wsId('/a') }, ['home', wsId('/a')], wsId('/a')],
  ])('%s', (_name, stored, expectIds, active) => {
    store(stored);
    const s = loadTabs();
    expect(ids(s)).toEqual(expectIds);
    expect(s.activeId).toBe(active);
  });

  it('keeps a stored title and derives a missing one from the path', () => {
    store({ tabs: [ws('/p/q/', local, { title: 'Mine' }), ws('/p/r/')] });
    expect(loadTabs().tabs.map((t) => (t.kind === 'workspace' ? t.title : 'H'))).toEqual(['H', 'Mine', 'r']);
  });

  it('returnHomeAtNextStart keeps the tabs and makes Home active', () => {
    store({ tabs: [{ kind: 'home' }, ws('/a')], activeId: wsId('/a') });
    returnHomeAtNextStart();
    expect(loadTabs()).toMatchObject({ activeId: 'home' });
    expect(ids(loadTabs())).toEqual(['home', wsId('/a')]);
  });
});

describe('tab changes', () => {
  it('opening an open workspace only activates it', () => {
    const s = stateOf('/a', '/b');
    const again = openTab({ ...s, activeId: 'home' }, local, '/a');
    expect(ids(again)).toEqual(ids(s));
    expect(again.activeId).toBe(wsId('/a'));
  });

  it.each([
    ['the active last tab: the one before it', '/c', wsId('/c'), wsId('/b')],
    ['the active middle tab: the one that took its place', '/b', wsId('/b'), wsId('/c')],
    ['an inactive tab: the active one stays', '/a', wsId('/c'), wsId('/c')],
  ])('closing %s', (_n, closing, active, expected) => {
    const s = { ...stateOf('/a', '/b', '/c'), activeId: active };
    expect(closeTab(s, wsId(closing)).activeId).toBe(expected);
  });

  it('never closes Home', () => {
    const s = stateOf('/a');
    expect(closeTab(s, 'home')).toBe(s);
    expect(closeTab(s, 'ws:unknown')).toBe(s);
  });

  it.each([
    ['onto the right neighbour: no change', '/a', '/b', ['/a', '/b', '/c']],
    ['onto the left neighbour: they swap', '/b', '/a', ['/b', '/a', '/c']],
    ['the last onto the first workspace', '/c', '/a', ['/c', '/a', '/b']],
  ])('dragging %s', (_n, from, to, order) => {
    const s = reorderTab(stateOf('/a', '/b', '/c'), wsId(from), wsId(to));
    expect(ids(s)).toEqual(['home', ...order.map(wsId)]);
  });

  it('refuses to move Home or to drop before it', () => {
    const s = stateOf('/a', '/b');
    expect(reorderTab(s, 'home', wsId('/b'))).toBe(s);
    expect(reorderTab(s, wsId('/b'), 'home')).toBe(s);
    expect(reorderTab(s, wsId('/b'), wsId('/b'))).toBe(s);
  });

  it('agent modes read "default" for anything else, and own keys only', () => {
    localStorage.setItem('kelvra.agentMode', JSON.stringify({ 'local::/a': 'slides', 'local::/b': 'bogus' }));
    expect(getAgentMode('local::/a')).toBe('slides');
    expect(getAgentMode('local::/b')).toBe('default');
    expect(getAgentMode('constructor')).toBe('default');
    setAgentMode('local::/c', 'poster');
    expect(getAgentMode('local::/c')).toBe('poster');
    expect(getAgentMode('local::/a')).toBe('slides');
  });
});

describe('keyboard on the tab strip', () => {
  const list = ['home', 'a', 'b'];
  it.each([
    ['ArrowRight', null, 'home'],
    ['ArrowRight', 'b', 'home'],
    ['ArrowRight', 'home', 'a'],
    ['ArrowLeft', null, 'b'],
    ['ArrowLeft', 'home', 'b'],
    ['ArrowLeft', 'b', 'a'],
    ['Home', 'b', 'home'],
    ['End', 'home', 'b'],
    ['Enter', 'a', null],
  ])('%s from %s goes to %s', (key, from, to) => {
    expect(tabForKey(key, list, from)).toBe(to);
  });
});

describe('a strip of more tabs than fit', () => {
  it('scrolls the workspace tabs in a box beside Home, which fades out at the edges where tabs go on, following the scroll', () => {
    const strip = new TabStrip({ activate() {}, close() {}, closeOthers() {}, reorder() {}, agentMode: () => 'default', setAgentMode() {} });
    strip.render(stateOf('/a', '/b'));
    const el = strip.element.querySelector<HTMLElement>('.tab-scroller')!;
    // Home stays out of what scrolls: a tab scrolled away is cut at the box's edge, never under Home.
    expect([...strip.element.children].map((c) => c.getAttribute('data-tab-id') ?? c.className)).toEqual(['home', 'tab-scroller scroll-fade']);
    expect([...el.querySelectorAll('[role=tab]')].map((t) => t.getAttribute('data-tab-id'))).toEqual(['ws:local::/a', 'ws:local::/b']);
    let left = 0;
    let content = 300;
    Object.defineProperty(el, 'clientWidth', { get: () => 400 });
    Object.defineProperty(el, 'scrollWidth', { get: () => Math.max(400, content) });
    Object.defineProperty(el, 'scrollLeft', { get: () => left });
    const edges = () => ['is-clipped-start', 'is-clipped-end'].filter((c) => el.classList.contains(c));
    strip.render(stateOf('/a'));
    expect(edges()).toEqual([]);
    content = 1000;
    strip.render(stateOf('/a', '/b', '/c', '/d', '/e'));
    expect(edges()).toEqual(['is-clipped-end']);
    for (const [at, want] of [[300, ['is-clipped-start', 'is-clipped-end']], [600, ['is-clipped-start']], [0, ['is-clipped-end']]] as const) {
      left = at;
      el.dispatchEvent(new Event('scroll'));
      expect(edges()).toEqual(want);
    }
    strip.dispose();
  });
});

describe('sign-in steps', () => {
  const run = (...lines: string[]) => lines.reduce((s, l) => advanceSteps(s, l), initialSteps());
  it('move through installing, signing in and services in turn', () => {
    expect(run('Downloading kiro-cli 1.2')).toEqual(['active', 'pending', 'pending']);
    expect(run('Downloading kiro-cli 1.2', 'Signing in…')).toEqual(['done', 'active', 'pending']);
    expect(run('Downloading kiro-cli 1.2', 'Signing in…', 'Ready')).toEqual(['done', 'done', 'active']);
  });
  it('a first line of the last step marks the earlier ones done at once', () => {
    expect(run('workspace ready')).toEqual(['done', 'done', 'active']);
  });
  it.each(['sign in', 'sign-in', 'SIGNIN', 'authenticating', 'token refreshed'])('"%s" is a signing-in line', (line) => {
    expect(run(line)).toEqual(['done', 'active', 'pending']);
  });
  it('ignores blank and unmatched lines', () => {
    expect(run('   ', 'hello world')).toEqual(['pending', 'pending', 'pending']);
  });
});

describe('credit meters', () => {
  it.each([
    [{ total: 500 }, { hidden: false, figures: '500', percent: null, level: null }],
    [{ total: 500, used: 450 }, { figures: '50 / 500', percent: 10, level: 'low' }],
    [{ total: 500, used: 460 }, { figures: '40 / 500', percent: 8, level: 'critical' }],
    [{ remaining: 12.5, total: 100 }, { figures: '12.5 / 100', percent: 12.5, level: 'low' }],
    [{}, { hidden: true }],
    [null, { hidden: true }],
  ])('add-on record %j', (record, expected) => {
    expect(addonMeter(record)).toMatchObject(expected);
  });

  it('usage: percentUsed 95 is a 5% bar at the critical level, with plan and reset date', () => {
    expect(usageMeter({ used: 95, total: 100, percentUsed: 95, plan: 'Pro', resetsOn: '2027-01-01' })).toMatchObject({
      figures: '5 / 100',
      percent: 5,
      level: 'critical',
      tooltip: 'Pro · 2027-01-01',
    });
    expect(usageMeter(null)).toMatchObject({ hidden: false, figures: '', percent: null });
  });

  it.each([
    [3, '3'],
    [12.5, '12.5'],
    [12.345, '12.35'],
    [Number.POSITIVE_INFINITY, ''],
    [null, ''],
  ])('formats %s as "%s"', (v, out) => expect(formatFigure(v)).toBe(out));
});

describe('remote paths and the banner address', () => {
  it.each([
    ['//home///me//', '/home/me'],
    ['', '/'],
    ['/', '/'],
    ['relative/x/', 'relative/x'],
  ])('normalises %j to %j', (p, out) => expect(normalizeRemotePath(p)).toBe(out));

  it.each([
    ['/home/me', '/home'],
    ['/home', '/'],
    ['x', '/'],
  ])('the parent of %s is %s', (p, out) => expect(parentPath(p)).toBe(out));

  it.each([
    [' https://kelvra.test/welcome ', 'https://kelvra.test/welcome'],
    ['http://example.com', 'http://example.com/'],
    ['javascript:alert(1)', null],
    ['file:///etc/passwd', null],
    ['/relative/page', null],
    ['', null],
    [42, null],
  ])('banner %j links to %j', (url, out) => expect(bannerHref(url)).toBe(out));
});

describe('a press on a tab while the strip redraws', () => {
  it("keeps the pressed button in the page until its click, and draws the news after it", async () => {
    const strip = new TabStrip({ activate() {}, close() {}, closeOthers() {}, reorder() {}, agentMode: () => 'default', setAgentMode() {} });
    document.body.append(strip.element);
    strip.render(stateOf('/a'));
    const mode = strip.element.querySelector<HTMLElement>('.tab-mode')!;
    mode.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    // News that lands during the press: an agent starts, a tab opens.
    strip.setAgents({ total: 1, byCwd: { '/a': 1 } });
    strip.render(stateOf('/a', '/b'));
    // WebKit drops the click of a press whose node left the document before the release.
    expect(mode.isConnected).toBe(true);
    mode.dispatchEvent(new Event('pointerup', { bubbles: true }));
    mode.click();
    expect(document.querySelectorAll('.context-menu:not([hidden]) .menu-item')).toHaveLength(3);
    await vi.waitFor(() => expect(strip.element.querySelectorAll('[role="tab"]')).toHaveLength(3));
    expect(mode.isConnected).toBe(false);
    strip.dispose();
    document.querySelector('.context-menu')?.remove();
  });

  it("keeps the mode menu open while a panel beside the strip scrolls, and closes it when the page scrolls", async () => {
    const strip = new TabStrip({ activate() {}, close() {}, closeOthers() {}, reorder() {}, agentMode: () => 'default', setAgentMode() {} });
    const log = document.createElement('div');
    document.body.append(strip.element, log);
    strip.render(stateOf('/a'));
    strip.element.querySelector<HTMLElement>('.tab-mode')!.click();
    const open = () => document.querySelectorAll('.context-menu:not([hidden]) .menu-item').length === 3;
    expect(open()).toBe(true);
    // A transcript following its answer scrolls itself.
    log.dispatchEvent(new Event('scroll'));
    expect(open()).toBe(true);
    document.dispatchEvent(new Event('scroll'));
    expect(open()).toBe(false);
    strip.dispose();
    log.remove();
    document.querySelector('.context-menu')?.remove();
  });
});
