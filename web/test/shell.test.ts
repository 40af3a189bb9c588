import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { findRelayClient } from '../src/models/relay/registry';
import { AppShell } from '../src/app/shell/appShell';
import { IdlePreloader } from '../src/app/shell/idlePreloader';
import { SUPERSEDED, TIMED_OUT, TargetSwitcher } from '../src/app/shell/targetSwitch';
import { loadWorkspaceView, preloadStylesheet, resetStylesheetsForTests, type LazyModuleSpec } from '../src/app/lazyModules';
import { ActiveAgentsStore } from '../src/models/activeAgents';
import type { AgentMode } from '../src/models/tabs';
import type { Target } from '../src/models/targets';
import type { AdoptablePanel, WorkspaceView, WorkspaceViewFactory } from '../src/views/workspaceView';
import { ipc } from './fakeIpc';
import { errorText } from '../src/base/ipc';
import { setLanguage } from '../src/models/i18n';

const ssh = (host: string): Target => ({ kind: 'ssh', host });
const local: Target = { kind: 'local' };

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('target switches', () => {
  it('run one after another, and an overtaken switch never reaches the native side', async () => {
    const pending: { target: Target; d: ReturnType<typeof deferred<unknown>> }[] = [];
    ipc().on('auth_use_target', (a) => {
      const d = deferred<unknown>();
      pending.push({ target: a.target as Target, d });
      return d.promise;
    });
    ipc().on('auth_current_target', () => ssh('b'));
    let latest = 1;
    const s = new TargetSwitcher(local, { latest: () => latest });
    const first = s.switchTo(ssh('a'), 1);
    await flush();
    latest = 2;
    const second = s.switchTo(ssh('b'), 2);
    latest = 3;
    const third = s.switchTo(ssh('c'), 3);
    await flush();
    expect(pending.map((p) => p.target)).toEqual([ssh('a')]);
    pending[0]!.d.resolve({ target: ssh('a'), workspace: '' });
    await expect(first).resolves.toBeTruthy();
    // The overtaken second switch fails without a call; the third runs next.
    await expect(second).rejects.toBe(SUPERSEDED);
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    expect(pending[1]!.target).toEqual(ssh('c'));
    pending[1]!.d.resolve({ target: ssh('c'), workspace: '' });
    await third;
    await s.idle();
    expect(s.current).toEqual(ssh('c'));
  });

  it('after a cancelled switch records the target the native side reports', async () => {
    const d = deferred<unknown>();
    ipc().on('auth_use_target', () => d.promise);
    ipc().on('auth_current_target', () => ssh('slow'));
    let latest = 1;
    const s = new TargetSwitcher(local, { latest: () => latest });
    const switching = s.switchTo(ssh('slow'), 1);
    await flush();
    latest = 2; // the user cancelled: Home was shown
    d.resolve({ target: ssh('slow'), workspace: '/r' });
    await switching;
    await s.idle();
    expect(ipc().callsOf('auth_current_target')).toHaveLength(1);
    expect(s.current).toEqual(ssh('slow'));
    expect(s.needsSwitch(local)).toBe(true);
  });

  it('a timed-out switch fails with the time-out text, then asks where the session is once the call ends', async () => {
    vi.useFakeTimers();
    try {
      const d = deferred<unknown>();
      ipc().on('auth_use_target', () => d.promise);
      ipc().on('auth_current_target', () => local);
      const s = new TargetSwitcher(local, { latest: () => 1, timeoutMs: 1000 });
      const switching = s.switchTo(ssh('dead'), 1);
      const failed = expect(switching).rejects.toBe(TIMED_OUT);
      await vi.advanceTimersByTimeAsync(1000);
      await failed;
      // Shown later, it speaks the language of that moment.
      setLanguage('en');
      expect(errorText(TIMED_OUT)).toBe("Connection timed out. The host may no longer exist or isn't responding.");
      setLanguage('vi');
      expect(errorText(TIMED_OUT)).toBe('Kết nối quá thời gian chờ. Máy chủ có thể không còn tồn tại hoặc không phản hồi.');
      expect(ipc().callsOf('auth_current_target')).toHaveLength(0);
      d.reject('ssh: connect to host dead port 22: Connection timed out');
      await vi.advanceTimersByTimeAsync(0);
      await s.idle();
      expect(ipc().callsOf('auth_current_target')).toHaveLength(1);
      expect(s.current).toEqual(local);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a refused switch leaves the session where it was, and an unknown answer forces the next switch', async () => {
    ipc().on('auth_use_target', () => {
      throw 'Permission denied (publickey)';
    });
    ipc().on('auth_current_target', () => {
      throw 'Command auth_current_target not found';
    });
    const s = new TargetSwitcher(ssh('x'), { latest: () => 1 });
    await expect(s.switchTo(local, 1)).rejects.toBe('Permission denied (publickey)');
    expect(s.current).toEqual(ssh('x'));
    await s.reread();
    expect(s.current).toBeNull();
    expect(s.needsSwitch(ssh('x'))).toBe(true);
  });
});

describe('background preloader', () => {
  const tabs = ['a', 'b', 'c'];
  const now = (work: () => void) => {
    work();
    return () => undefined;
  };

  it('prepares one tab at a time, skips cancelled ones and waits while paused', async () => {
    const seen: string[] = [];
    const gates = new Map<string, ReturnType<typeof deferred<void>>>();
    const p = new IdlePreloader<string>({
      tabs,
      idOf: (t) => t,
      timeoutMs: 10_000,
      schedule: now,
      prewarm: (t) => {
        seen.push(t);
        const g = deferred<void>();
        gates.set(t, g);
        return g.promise;
      },
    });
    p.cancel('b');
    p.start();
    expect(seen).toEqual(['a']);
    p.pause();
    gates.get('a')!.resolve();
    await flush();
    expect(seen).toEqual(['a']);
    p.resume();
    expect(seen).toEqual(['a', 'c']);
    gates.get('c')!.reject(new Error('failed'));
    await flush();
    p.stop();
  });

  it('gives up on a tab after its limit and goes on', async () => {
    vi.useFakeTimers();
    try {
      const seen: string[] = [];
      const p = new IdlePreloader<string>({
        tabs: ['slow', 'next'],
        idOf: (t) => t,
        timeoutMs: 90_000,
        schedule: now,
        prewarm: (t) => {
          seen.push(t);
          return t === 'slow' ? new Promise<void>(() => undefined) : Promise.resolve();
        },
      });
      p.start();
      await vi.advanceTimersByTimeAsync(89_999);
      expect(seen).toEqual(['slow']);
      await vi.advanceTimersByTimeAsync(1);
      expect(seen).toEqual(['slow', 'next']);
      p.stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('lazy modules', () => {
  beforeEach(() => resetStylesheetsForTests());

  it('a stylesheet that fails rejects the load with its address', async () => {
    const table: Record<AgentMode, LazyModuleSpec> = {
      default: { module: 'm', load: async () => ({ V: class {} }), exportName: 'V', companions: [], stylesheets: ['/assets/chrome.css'] },
      slides: { module: 'm', load: async () => ({}), exportName: 'V', companions: [], stylesheets: [] },
      poster: { module: 'm', load: async () => ({}), exportName: 'V', companions: [], stylesheets: [] },
    };
    const loading = loadWorkspaceView('default', table);
    const link = document.head.querySelector<HTMLLinkElement>('link[href="/assets/chrome.css"]')!;
    link.dispatchEvent(new Event('error'));
    await expect(loading).rejects.toThrow('Unable to preload CSS for /assets/chrome.css');
    expect(document.head.querySelector('link[href="/assets/chrome.css"]')).toBeNull();
  });

  it('adds a stylesheet once and builds the mode view with the project options', async () => {
    const built: unknown[][] = [];
    class Project {
      constructor(...args: unknown[]) {
        built.push(args);
      }
    }
    const first = preloadStylesheet('/a.css');
    expect(preloadStylesheet('/a.css')).toBe(first);
    document.head.querySelector('link[href="/a.css"]')!.dispatchEvent(new Event('load'));
    await first;
    const table = {
      default: { module: 'w', load: async () => ({}), exportName: 'W', companions: [], stylesheets: [] },
      slides: {
        module: 'projectWorkbench',
        load: async () => ({ ProjectWorkbench: Project }),
        exportName: 'ProjectWorkbench',
        mode: { load: async () => ({ slidesMode: { id: 'slides' } }), exportName: 'slidesMode' },
        companions: [async () => ({})],
        stylesheets: ['/a.css'],
      },
      poster: { module: 'w', load: async () => ({}), exportName: 'W', companions: [], stylesheets: [] },
    } satisfies Record<AgentMode, LazyModuleSpec>;
    const factory = await loadWorkspaceView('slides', table);
    const panel = { element: document.createElement('div'), dispose: () => undefined };
    const container = document.createElement('div');
    factory(container, '/w', local, panel);
    expect(built[0]).toEqual([container, '/w', local, { id: 'slides' }, { panel }]);
    await expect(loadWorkspaceView('default', { ...table, default: { ...table.default, exportName: 'constructor' } })).rejects.toThrow(
      'module w has no export constructor',
    );
  });
});

// A workspace view the tests drive: records its life and can hold unsaved edits.
class FakeView implements WorkspaceView {
  static all: FakeView[] = [];
  readonly kind = 'workbench' as const;
  log: string[] = [];
  unsaved = false;
  saveFails = false;
  readonly element = document.createElement('div');
  constructor(
    container: HTMLElement,
    readonly workspace: string,
    readonly target: Target,
    public panel: AdoptablePanel | null,
  ) {
    container.append(this.element);
    FakeView.all.push(this);
  }
  render() {
    this.log.push('render');
  }
  async prewarm() {
    this.log.push('prewarm');
  }
  suspend() {
    this.log.push('suspend');
  }
  resume() {
    this.log.push('resume');
  }
  dispose() {
    this.log.push('dispose');
  }
  detachAgentPanel() {
    const p = this.panel;
    this.panel = null;
    return p;
  }
  refreshAgentSkills() {}
  minWidth() {
    return 654;
  }
  hasUnsavedChanges() {
    return this.unsaved;
  }
  async saveAll() {
    this.log.push('save');
    if (this.saveFails) throw 'disk full';
    this.unsaved = false;
  }
}

const fakeFactory: WorkspaceViewFactory = (c, w, t, p) => new FakeView(c, w, t, p);

describe('application shell', () => {
  let shell: AppShell | null = null;
  let agents: ActiveAgentsStore;
  beforeEach(() => {
    FakeView.all = [];
    agents = new ActiveAgentsStore();
    ipc()
      .on('list_ssh_hosts', () => [{ name: 'box', hostname: 'box.lan' }])
      .on('plugin:app|version', () => '1.3.2')
      .on('auth_refresh_account', () => ({ banner: { title: '<b>Sale</b>', url: 'javascript:alert(1)' } }))
      .on('auth_current_target', () => local);
  });
  afterEach(async () => {
    await shell?.dispose();
    shell = null;
    agents.resetForTests();
    document.querySelectorAll('.modal-overlay').forEach((o) => o.remove());
  });

  function root() {
    const el = document.createElement('div');
    document.body.append(el);
    return el;
  }

  function make(session = { target: local, email: 'a@b.c' }) {
    shell = new AppShell(root(), session, {
      onSignOut: () => undefined,
      loadView: async () => fakeFactory,
      agents,
      schedulePreload: (work) => {
        work();
        return () => undefined;
      },
    });
    return shell;
  }

  const stored = (tabs: object[], activeId: string) => localStorage.setItem('kelvra.tabs', JSON.stringify({ tabs, activeId }));

  it('starts on Home with the banner as plain text when its address is not http(s)', async () => {
    const s = make();
    await s.start();
    expect(document.querySelector('.home-title')!.textContent).toBe('Bắt đầu làm việc');
    await vi.waitFor(() => expect(document.querySelector('.shell-banner')!.hidden).toBe(false));
    const banner = document.querySelector('.shell-banner')!;
    expect(banner.querySelector('a')).toBeNull();
    expect(banner.textContent).toBe('<b>Sale</b>');
    expect(banner.querySelector('b')).toBeNull();
  });

  it('preloads background local tabs only, and shows a preloaded tab by resuming it', async () => {
    ipc().on('auth_prepare_target', () => null);
    stored(
      [
        { kind: 'home' },
        { kind: 'workspace', target: local, workspace: '/a' },
        { kind: 'workspace', target: local, workspace: '/b' },
        { kind: 'workspace', target: ssh('box'), workspace: '/r' },
      ],
      'ws:local::/a',
    );
    const s = make();
    await s.start();
    await vi.waitFor(() => expect(FakeView.all.map((v) => v.workspace)).toEqual(['/a', '/b']));
    expect(ipc().callsOf('auth_prepare_target').map((c) => c.args.target)).toEqual([local]);
    const b = FakeView.all[1]!;
    expect(b.log).toEqual(['prewarm', 'suspend']);
    await s.setActive('ws:local::/b');
    expect(b.log).toEqual(['prewarm', 'suspend', 'resume']);
    expect(FakeView.all[0]!.log).toEqual(['render', 'suspend']);
  });

  it('a failing survey never fails the start: it shows in the panel, at the start and on a later tab change', async () => {
    let fail = true;
    ipc().on('mcp_survey', () => {
      if (fail) throw 'mcp.json: Permission denied';
      return { servers: [], fileExists: false, globalPath: '~/.kiro/settings/mcp.json', workspacePath: null, workspaceFileExists: false };
    });
    const tabs = [{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }];
    stored(tabs, 'ws:local::/a');
    const s = make();
    await s.start();
    expect(FakeView.all.at(-1)!.log).toEqual(['render']);
    // The panel is closed, yet it surveyed the shown tab's workspace on its target
    // and holds the failure as its message.
    expect(ipc().callsOf('mcp_survey').map((c) => c.args)).toContainEqual({ workspace: '/a', target: local });
    await vi.waitFor(() => expect(document.querySelector('.mcp-panel .notice--error')?.textContent).toBe('Không có quyền truy cập tệp hoặc thư mục này.'));
    await s.dispose();

    fail = false;
    stored(tabs, 'home');
    const again = make();
    await again.start();
    fail = true;
    const surveys = ipc().callsOf('mcp_survey').length;
    await again.setActive('ws:local::/a');
    expect(FakeView.all.at(-1)!.log).toEqual(['render']);
    // A closed panel waits for its opening to survey again.
    expect(ipc().callsOf('mcp_survey')).toHaveLength(surveys);
  });

  it('cancelling the connecting screen shows Home, and the late answer does not replace it', async () => {
    const d = deferred<unknown>();
    ipc().on('auth_use_target', () => d.promise).on('auth_current_target', () => ssh('box'));
    stored([{ kind: 'home' }, { kind: 'workspace', target: ssh('box'), workspace: '/r' }], 'home');
    const s = make();
    await s.start();
    const opening = s.setActive('ws:ssh:box::/r');
    await vi.waitFor(() => expect(document.querySelector('.shell-connecting')).not.toBeNull());
    expect(document.querySelector('.shell-connecting .state-title')!.textContent).toBe('Đang kết nối tới “box”…');
    (document.querySelector('.shell-connecting button') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector('.home-title')).not.toBeNull());
    d.resolve({ authenticated: true, email: 'a@b.c', target: ssh('box'), workspace: '/r' });
    await opening;
    await flush();
    expect(document.querySelector('.home-title')).not.toBeNull();
    expect(FakeView.all).toHaveLength(0);
    // The native side did move: the shell knows, so going back to a local tab switches again.
    await vi.waitFor(() => expect(s.current).toEqual(ssh('box')));
  });

  it('shows the side-panel toggle on workspace tabs only; going Home closes an open panel', async () => {
    stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }], 'home');
    const s = make();
    await s.start();
    const toggle = document.querySelector<HTMLButtonElement>('.shell-addons')!;
    const panel = document.querySelector<HTMLElement>('.side-panel')!;
    expect(toggle.hidden).toBe(true);
    await s.setActive('ws:local::/a');
    expect(toggle.hidden).toBe(false);
    toggle.click();
    expect(panel.hidden).toBe(false);
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    await s.setActive('home');
    expect(toggle.hidden).toBe(true);
    expect(panel.hidden).toBe(true);
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
  });

  it("keeps each workspace tab's side panel as it was left there: open or closed, and on which section", async () => {
    stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }, { kind: 'workspace', target: local, workspace: '/b' }], 'ws:local::/a');
    const s = make();
    await s.start();
    const toggle = document.querySelector<HTMLButtonElement>('.shell-addons')!;
    const panel = document.querySelector<HTMLElement>('.side-panel')!;
    const section = () => panel.querySelector('.side-tab[aria-selected=true]')?.getAttribute('data-section');
    toggle.click();
    panel.querySelector<HTMLButtonElement>('.side-tab[data-section=skills]')!.click();
    for (const [id, open] of [['home', false], ['ws:local::/b', false], ['ws:local::/a', true], ['home', false], ['ws:local::/a', true]] as const) {
      await s.setActive(id);
      expect(panel.hidden, id).toBe(!open);
      expect(toggle.getAttribute('aria-pressed'), id).toBe(String(open));
      if (open) expect(section()).toBe('skills');
    }
    // Closed on /a, it stays closed there; /b opened on its own section keeps it.
    toggle.click();
    await s.setActive('ws:local::/b');
    toggle.click();
    panel.querySelector<HTMLButtonElement>('.side-tab[data-section=pairing]')!.click();
    await s.setActive('ws:local::/a');
    expect(panel.hidden).toBe(true);
    await s.setActive('ws:local::/b');
    expect(panel.hidden).toBe(false);
    expect(section()).toBe('pairing');
  });

  it('lays the side panel over the content where the columns would not keep their widths beside it; Escape puts the drawer away', async () => {
    stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }], 'ws:local::/a');
    const s = make();
    await s.start();
    const body = document.querySelector<HTMLElement>('.shell-body')!;
    let room = 900;
    Object.defineProperty(body, 'clientWidth', { configurable: true, get: () => room });
    const toggle = document.querySelector<HTMLButtonElement>('.shell-addons')!;
    const panel = document.querySelector<HTMLElement>('.side-panel')!;
    toggle.click();
    expect(panel.classList.contains('is-drawer')).toBe(true);
    expect(panel.contains(document.activeElement)).toBe(true);
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(panel.hidden).toBe(true);
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    expect(document.activeElement).toBe(toggle);
    room = 1400;
    toggle.click();
    expect(panel.classList.contains('is-drawer')).toBe(false);
    // Beside the content, Escape is the content's own.
    panel.querySelector('.side-tab')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(panel.hidden).toBe(false);
  });

  it("Home's error line is worded in the interface's language, keeps the native detail beneath, and can be dismissed", async () => {
    const detail = 'Failed to install kiro-cli: ssh: connect to host gone port 22:\nConnection refused';
    ipc()
      .on('sandbox_detect', () => ({}))
      .on('auth_use_target', () => {
        throw detail;
      });
    const s = make();
    await s.start();
    await s.connectSsh('gone');
    const line = () => document.querySelector('.home-error');
    expect(line()!.querySelector('.home-error-title')!.textContent).toBe('Không thể chuyển');
    expect(line()!.querySelector('.home-error-detail')!.textContent).toBe(detail);
    setLanguage('en');
    expect(line()!.querySelector('.home-error-title')!.textContent).toBe('Could not switch');
    expect(line()!.textContent).not.toContain('Không');
    const dismiss = line()!.querySelector<HTMLButtonElement>('.home-error-dismiss')!;
    expect(dismiss.getAttribute('aria-label')).toBe('Close');
    dismiss.click();
    expect(line()).toBeNull();
    // A later failure shows a line again.
    await s.connectSsh('gone');
    expect(line()!.querySelector('.home-error-title')!.textContent).toBe('Could not switch');
  });

  it('a host being connected from Home shows which, with a cancel; its late failure shows nothing', async () => {
    const d = deferred<unknown>();
    ipc()
      .on('sandbox_detect', () => ({}))
      .on('auth_use_target', () => d.promise);
    const s = make();
    await s.start();
    const connecting = s.connectSsh('box');
    await vi.waitFor(() => expect(document.querySelector('.home-connecting')).not.toBeNull());
    const line = document.querySelector('.home-connecting')!;
    expect(line.querySelector('.home-connecting-text')!.textContent).toBe('Đang kết nối tới “box”…');
    expect(document.querySelector<HTMLButtonElement>('.host-tile[data-host="box"]')!.disabled).toBe(true);
    line.querySelector<HTMLButtonElement>('.home-connecting-cancel')!.click();
    expect(document.querySelector('.home-connecting')).toBeNull();
    expect(document.querySelector<HTMLButtonElement>('.host-tile[data-host="box"]')!.disabled).toBe(false);
    d.reject('ssh: connect to host box port 22: Connection timed out');
    await connecting;
    expect(document.querySelector('.home-error')).toBeNull();
    expect(document.querySelector('.folder-browser, .modal-overlay')).toBeNull();
  });

  it("Home's My account opens the configured portal", async () => {
    ipc().on('auth_portal_url', () => 'http://127.0.0.1:8431/portal');
    const s = make();
    await s.start();
    document.querySelector<HTMLButtonElement>('.home-account-btn')!.click();
    const item = [...document.querySelectorAll<HTMLElement>('.home-menu [role="menuitem"], .home-menu button')].find((b) => b.textContent?.includes('Tài khoản'));
    item!.click();
    await vi.waitFor(() => expect(ipc().callsOf('plugin:opener|open_url').map((c) => c.args)).toEqual([{ url: 'http://127.0.0.1:8431/portal' }]));
  });

  it("a language chosen in Home's account menu keeps the focus in the menu, so Escape still closes it", async () => {
    const s = make();
    await s.start();
    document.querySelector<HTMLButtonElement>('.home-account-btn')!.click();
    for (const [code, label] of [['en', 'Signed in as'], ['vi', 'Đã đăng nhập với']] as const) {
      const option = [...document.querySelectorAll<HTMLButtonElement>('.home-menu .lang-option')].find((b) => b.textContent === code.toUpperCase())!;
      option.focus();
      option.click();
      expect(document.querySelector('.home-menu .menu-heading')!.textContent).toBe(label);
      const focused = document.activeElement as HTMLElement;
      expect(focused.closest('.home-menu'), `focus after ${code}`).not.toBeNull();
      expect(focused.textContent).toBe(code.toUpperCase());
    }
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    expect(document.querySelector<HTMLElement>('.home-menu')!.hidden).toBe(true);
    expect(document.activeElement).toBe(document.querySelector('.home-account-btn'));
  });

  it("Home's Open folder stays the same element while Home redraws, so a press across a redraw still clicks", async () => {
    const s = make();
    await s.start();
    const pressed = document.querySelector('.home-open-local');
    expect(pressed).not.toBeNull();
    // Redraws: a change of language, and Home refreshed with its lists again.
    setLanguage('en');
    await s.setActive('home');
    await (s as unknown as { home: { refresh(): Promise<void> } }).home.refresh();
    expect(document.querySelector('.home-open-local')).toBe(pressed);
    expect(pressed!.textContent).toBe('Open folder');
    expect(pressed!.isConnected).toBe(true);
  });

  it("a press on Home's Open folder keeps its click while Home redraws: the button stays put until the click, the redraw follows", async () => {
    ipc().on('plugin:dialog|open', () => null);
    const s = make();
    await s.start();
    const button = document.querySelector<HTMLElement>('.home-open-local')!;
    const removed: Node[] = [];
    const watch = new MutationObserver((ms) => ms.forEach((m) => removed.push(...m.removedNodes)));
    watch.observe(document.body, { childList: true, subtree: true });
    document.querySelector<HTMLElement>('.home-account-btn')!.focus();
    button.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    // The press moves the focus (the element left blurs), and the press goes on.
    button.focus();
    await new Promise((r) => setTimeout(r, 0));
    // Redraws that land during the press: its lists again, a change of language.
    await (s as unknown as { home: { refresh(): Promise<void> } }).home.refresh();
    setLanguage('en');
    button.dispatchEvent(new Event('pointerup', { bubbles: true }));
    button.click();
    removed.push(...watch.takeRecords().flatMap((m) => [...m.removedNodes]));
    watch.disconnect();
    // WebKit drops the click of a press whose node left the document before the release.
    expect(removed.filter((n) => n === button || n.contains(button))).toEqual([]);
    expect(button.textContent).toBe('Mở thư mục');
    await vi.waitFor(() => expect(document.querySelector('.home-open-local')!.textContent).toBe('Open folder'));
    expect(document.querySelector('.home-open-local')).toBe(button);
    await vi.waitFor(() => expect(ipc().callsOf('plugin:dialog|open')).toHaveLength(1));
  });

  it('a failed switch shows the error screen; Forget drops the recent entry and the tab', async () => {
    ipc().on('auth_use_target', () => {
      throw 'ssh: Could not resolve hostname gone';
    });
    localStorage.setItem('kelvra.recents', JSON.stringify([{ target: ssh('gone'), workspace: '/r', lastOpenedAt: 1 }]));
    stored([{ kind: 'home' }, { kind: 'workspace', target: ssh('gone'), workspace: '/r' }], 'home');
    const s = make();
    await s.start();
    await s.setActive('ws:ssh:gone::/r');
    const screen = document.querySelector('.shell-target-error')!;
    expect(screen.querySelector('.state-title')!.textContent).toBe('Không thể chuyển: ssh: Could not resolve hostname gone');
    expect([...screen.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Thử lại', 'Trang chủ', 'Quên kết nối này']);
    (screen.querySelectorAll('button')[2] as HTMLButtonElement).click();
    await vi.waitFor(() => expect(s.state.tabs.map((t) => t.id)).toEqual(['home']));
    expect(localStorage.getItem('kelvra.recents')).toBe('[]');
  });

  it('a host that never answers is worded as the time-out it is, on the error screen and on Home, in either language', async () => {
    const said = '__ssh_unreachable__: the SSH host did not answer in time: Connection timed out during banner exchange';
    ipc()
      .on('sandbox_detect', () => ({}))
      .on('auth_use_target', () => {
        throw said;
      });
    stored([{ kind: 'home' }, { kind: 'workspace', target: ssh('dead'), workspace: '/r' }], 'home');
    const s = make();
    await s.start();
    await s.setActive('ws:ssh:dead::/r');
    const title = () => document.querySelector('.shell-target-error .state-title')!.textContent;
    expect(title()).toBe('Không thể chuyển: Kết nối quá thời gian chờ. Máy chủ có thể không còn tồn tại hoặc không phản hồi.');
    setLanguage('en');
    expect(title()).toBe("Could not switch: Connection timed out. The host may no longer exist or isn't responding.");
    await s.setActive('home');
    await s.connectSsh('dead');
    const line = document.querySelector('.home-error')!;
    expect(line.querySelector('.home-error-title')!.textContent).toBe("Could not switch: Connection timed out. The host may no longer exist or isn't responding.");
    expect(line.querySelector('.home-error-detail')!.textContent).toBe('Connection timed out during banner exchange');
    setLanguage('vi');
    expect(line.querySelector('.home-error-title')!.textContent).toBe('Không thể chuyển: Kết nối quá thời gian chờ. Máy chủ có thể không còn tồn tại hoặc không phản hồi.');
  });

  it('a host that cannot be reached is named, with ssh\'s line beneath on Home', async () => {
    ipc()
      .on('sandbox_detect', () => ({}))
      .on('auth_use_target', () => {
        throw '__ssh_unreachable__: the SSH host could not be reached: ssh: connect to host 127.0.0.1 port 9: Connection refused';
      });
    const s = make();
    await s.start();
    await s.connectSsh('closed');
    const line = document.querySelector('.home-error')!;
    expect(line.querySelector('.home-error-title')!.textContent).toBe('Không kết nối được tới máy “closed”. Hãy kiểm tra máy đang chạy và địa chỉ của nó.');
    expect(line.querySelector('.home-error-detail')!.textContent).toBe('ssh: connect to host 127.0.0.1 port 9: Connection refused');
    setLanguage('en');
    expect(line.querySelector('.home-error-title')!.textContent).toBe("Couldn't reach “closed”. Check that it's running and that its address is right.");
  });

  it('closing a tab with unsaved files asks; a failing save keeps the tab', async () => {
    stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }], 'ws:local::/a');
    const s = make();
    await s.start();
    const view = FakeView.all[0]!;
    view.unsaved = true;
    view.saveFails = true;
    const closing = s.closeWorkspaceTab('ws:local::/a');
    await vi.waitFor(() => expect(document.querySelector('.modal')).not.toBeNull());
    expect(document.querySelector('.modal-message')!.textContent).toBe('Có tệp chưa được lưu. Bạn có muốn lưu trước khi đóng không?');
    (document.querySelector('.modal .btn--primary') as HTMLButtonElement).click();
    await closing;
    expect(view.log).toContain('save');
    expect(s.state.tabs.map((t) => t.id)).toEqual(['home', 'ws:local::/a']);
    view.saveFails = false;
    const again = s.closeWorkspaceTab('ws:local::/a');
    await vi.waitFor(() => expect(document.querySelector('.modal')).not.toBeNull());
    (document.querySelector('.modal .btn--primary') as HTMLButtonElement).click();
    await again;
    expect(s.state.tabs.map((t) => t.id)).toEqual(['home']);
    expect(view.log.at(-1)).toBe('dispose');
  });

  it('a shown tab brings its relay client into being; closing the tab and signing out dispose them', async () => {
    stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }, { kind: 'workspace', target: local, workspace: '/b' }], 'ws:local::/a');
    const s = make();
    await s.start();
    await s.setActive('ws:local::/b');
    await vi.waitFor(() => expect(findRelayClient('local::/b')).toBeDefined());
    expect(findRelayClient('local::/a')).toBeDefined();
    const b = findRelayClient('local::/b')!;
    await s.closeWorkspaceTab('ws:local::/b');
    expect(findRelayClient('local::/b')).toBeUndefined();
    expect(b.clients).toEqual([]);
    await s.dispose();
    shell = null;
    expect(findRelayClient('local::/a')).toBeUndefined();
  });

  it('the window close request with unsaved files asks, and a failing save keeps the window', async () => {
    stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }], 'ws:local::/a');
    const s = make();
    await s.start();
    const view = FakeView.all[0]!;
    view.unsaved = true;
    view.saveFails = true;
    ipc().emit('window://close_requested', {});
    await vi.waitFor(() => expect(document.querySelector('.modal')).not.toBeNull());
    expect(document.querySelector('.modal-message')!.textContent).toBe('Có tệp chưa được lưu. Bạn có muốn lưu trước khi thoát không?');
    (document.querySelector('.modal .btn--primary') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(view.log).toContain('save'));
    await flush();
    expect(ipc().callsOf('plugin:window|destroy')).toHaveLength(0);
    view.unsaved = false;
    ipc().emit('window://close_requested', {});
    await vi.waitFor(() => expect(ipc().callsOf('plugin:window|destroy')).toHaveLength(1));
  });

  it('a change of agent mode rebuilds the view around the same agent panel', async () => {
    stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }], 'ws:local::/a');
    const s = make();
    await s.start();
    const panel = { element: document.createElement('section'), dispose: vi.fn() };
    FakeView.all[0]!.panel = panel;
    await s.setWorkspaceAgentMode(s.state.tabs[1] as never, 'slides');
    expect(FakeView.all).toHaveLength(2);
    expect(FakeView.all[1]!.panel).toBe(panel);
    expect(panel.dispose).not.toHaveBeenCalled();
    expect(JSON.parse(localStorage.getItem('kelvra.agentMode')!)).toEqual({ 'local::/a': 'slides' });
  });

  it('the update installs only after the unsaved-changes guard lets it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearTimeout', 'clearInterval'] });
    try {
      ipc().on('check_for_updates', () => '1.4.0');
      stored([{ kind: 'home' }, { kind: 'workspace', target: local, workspace: '/a' }], 'ws:local::/a');
      const s = make();
      await s.start();
      FakeView.all[0]!.unsaved = true;
      await vi.advanceTimersByTimeAsync(5000);
      const button = [...document.querySelectorAll<HTMLButtonElement>('.update-btn')].find((b) => b.textContent === 'Cập nhật')!;
      expect(button.hidden).toBe(false);
      button.click();
      await vi.advanceTimersByTimeAsync(0);
      (document.querySelector('.modal .btn--primary') as HTMLButtonElement).click(); // install
      await vi.advanceTimersByTimeAsync(0);
      expect(document.querySelector('.modal-message')!.textContent).toBe('Có tệp chưa được lưu. Bạn có muốn lưu trước khi thoát không?');
      (document.querySelector('.modal .btn') as HTMLButtonElement).click(); // cancel
      await vi.advanceTimersByTimeAsync(0);
      expect(ipc().callsOf('install_update')).toHaveLength(0);
      expect(button.disabled).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
