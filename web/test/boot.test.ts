import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Boot, type Screens } from '../src/app/boot';
import type { SessionRecord } from '../src/models/session';
import { ipc } from './fakeIpc';

const signedIn: SessionRecord = { authenticated: true, email: 'a@b.c', target: { kind: 'local' }, workspace: '/home/a' };

function recordingScreens(opts: { startFails?: unknown } = {}) {
  const log: string[] = [];
  let signedInCallback: ((s: SessionRecord) => void) | null = null;
  const screens: Screens = {
    createShell: (_root, session) => {
      log.push(`shell:${session.email}`);
      return {
        start: async () => {
          if (opts.startFails !== undefined) throw opts.startFails;
          log.push('started');
        },
        dispose: () => {
          log.push('shell disposed');
          throw new Error('dispose failure is ignored');
        },
      };
    },
    showSignIn: (_root, onSignedIn, notice) => {
      log.push(notice?.savedSignInUnreadable ? 'sign-in:saved unreadable' : 'sign-in');
      signedInCallback = onSignedIn;
    },
    showBootError: (_root, error) => log.push(`boot-error:${String(error)}`),
  };
  return { log, screens, signIn: (s: SessionRecord) => signedInCallback!(s) };
}

let boot: Boot | null = null;
afterEach(() => {
  boot?.dispose();
  boot = null;
});

function root(): HTMLElement {
  const el = document.createElement('div');
  el.id = 'app';
  document.body.append(el);
  return el;
}

describe('start-up', () => {
  it('with an authenticated session goes straight to the shell and clears the boot flag', async () => {
    sessionStorage.setItem('kelvra.boot.returnedHome', '1');
    ipc().on('get_session', () => signedIn);
    const r = recordingScreens();
    boot = new Boot(root(), r.screens);
    await boot.run();
    expect(r.log).toEqual(['shell:a@b.c', 'started']);
    expect(sessionStorage.getItem('kelvra.boot.returnedHome')).toBeNull();
  });

  it('with get_session failing shows the sign-in screen, whose success starts the shell', async () => {
    ipc().on('get_session', () => {
      throw 'session unavailable';
    });
    const r = recordingScreens();
    boot = new Boot(root(), r.screens);
    await boot.run();
    expect(r.log).toEqual(['sign-in']);
    r.signIn({ ...signedIn, email: 'new@b.c' });
    await vi.waitFor(() => expect(r.log).toEqual(['sign-in', 'shell:new@b.c', 'started']));
  });

  it('a saved sign-in that could not be read is told to the sign-in screen, not after signing out', async () => {
    ipc()
      .on('get_session', () => ({ ...signedIn, authenticated: false, email: '', savedSignInUnreadable: true }))
      .on('auth_logout', () => null);
    const r = recordingScreens();
    boot = new Boot(root(), r.screens);
    await boot.run();
    expect(r.log).toEqual(['sign-in:saved unreadable']);
    r.signIn(signedIn);
    await vi.waitFor(() => expect(r.log).toContain('started'));
    await boot.signOut();
    expect(r.log.at(-1)).toBe('sign-in');
  });

  it('a shell that fails to start is disposed, shows the boot error screen and keeps the flag', async () => {
    sessionStorage.setItem('kelvra.boot.returnedHome', '1');
    ipc().on('get_session', () => signedIn);
    const r = recordingScreens({ startFails: 'survey failed' });
    boot = new Boot(root(), r.screens);
    await boot.run();
    // Its timers and listeners must not run on behind the error screen.
    expect(r.log).toEqual(['shell:a@b.c', 'shell disposed', 'boot-error:survey failed']);
    expect(sessionStorage.getItem('kelvra.boot.returnedHome')).toBe('1');
    // Signing out from the error screen has no shell left to dispose.
    await boot.signOut();
    expect(r.log).toEqual(['shell:a@b.c', 'shell disposed', 'boot-error:survey failed', 'sign-in']);
  });

  it('signing out logs out natively, disposes the shell despite failures, and shows sign-in', async () => {
    ipc()
      .on('get_session', () => signedIn)
      .on('auth_logout', () => {
        throw 'logout failed';
      });
    const r = recordingScreens();
    boot = new Boot(root(), r.screens);
    await boot.run();
    await boot.signOut();
    expect(ipc().callsOf('auth_logout')).toHaveLength(1);
    expect(r.log).toEqual(['shell:a@b.c', 'started', 'shell disposed', 'sign-in']);
  });

  it('installs the link interceptor and zoom before asking for the session', async () => {
    localStorage.setItem('kelvra.zoom', '1.25');
    ipc().on('get_session', () => signedIn);
    boot = new Boot(root(), recordingScreens().screens);
    await boot.run();
    const order = ipc().calls.map((c) => c.command);
    expect(order.indexOf('plugin:webview|set_zoom')).toBeLessThan(order.indexOf('get_session'));
    const a = document.createElement('a');
    a.href = 'https://example.com/';
    document.body.append(a);
    a.click();
    expect(ipc().callsOf('plugin:opener|open_url')).toHaveLength(1);
  });

  it('with the screens still loading asks for the session meanwhile, then shows the screen it decides', async () => {
    ipc().on('get_session', () => signedIn);
    const r = recordingScreens();
    let loaded!: (s: Partial<Screens>) => void;
    boot = new Boot(root(), new Promise<Partial<Screens>>((res) => (loaded = res)));
    const running = boot.run();
    await vi.waitFor(() => expect(ipc().callsOf('get_session')).toHaveLength(1));
    expect(r.log).toEqual([]);
    loaded(r.screens);
    await running;
    expect(r.log).toEqual(['shell:a@b.c', 'started']);
  });

  it('screens that fail to load leave the boot screen in its error state', async () => {
    ipc().on('get_session', () => signedIn);
    const el = root();
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    boot = new Boot(el, Promise.reject(new Error('Failed to fetch dynamically imported module')));
    await boot.run();
    expect(el.querySelector('.boot-screen')!.getAttribute('data-state')).toBe('boot-error');
    expect(quiet).toHaveBeenCalled();
    quiet.mockRestore();
  });

  it('without registered screens the boot screen stays visible and shows the state', async () => {
    ipc().on('get_session', () => ({ ...signedIn, authenticated: false }));
    const el = root();
    boot = new Boot(el, {});
    await boot.run();
    const screen = el.querySelector('.boot-screen')!;
    expect(screen.getAttribute('data-state')).toBe('signed-out');
    expect(screen.querySelector('.boot-brand')!.textContent).toBe('Kelvra Dunvik');
    expect(screen.querySelector('.boot-status')!.textContent).toBe('Đang tải…');
  });
});

describe('source layers', () => {
  // base <- models <- views <- app: a module imports only its own layer or lower ones.
  const rank: Record<string, number> = { base: 0, models: 1, views: 2, app: 3, styles: 3 };
  const src = resolve(__dirname, '../src');
  const walk = (dir: string): string[] =>
    readdirSync(dir).flatMap((n) => (statSync(join(dir, n)).isDirectory() ? walk(join(dir, n)) : [join(dir, n)]));

  // Every relative module a source names: static, side-effect, re-export and dynamic import().
  const relativeImports = (text: string): string[] =>
    [...text.matchAll(/\b(?:from|import)\s*\(?\s*(['"`])(\.[^'"`]+)\1/g)].map((m) => m[2]!);

  it.each([
    ["import { a } from '../views/x';", ['../views/x']],
    ["import '../views/x.css';", ['../views/x.css']],
    ["export { a } from \"../views/x\";", ['../views/x']],
    ["const m = await import('../views/x');", ['../views/x']],
    ["void import( `../app/y` ).then(run);", ['../app/y']],
    ["import { b } from 'vitest'; const t = 'from ./nowhere';", []],
  ])('finds the modules named in %s', (text, modules) => {
    expect(relativeImports(text)).toEqual(modules);
  });

  it('imports only go downward', () => {
    for (const file of walk(src).filter((f) => f.endsWith('.ts'))) {
      const layer = relative(src, file).split('/')[0]!;
      for (const name of relativeImports(readFileSync(file, 'utf8'))) {
        const target = relative(src, resolve(file, '..', name)).split('/')[0]!;
        expect(rank[target]! <= rank[layer]!, `${relative(src, file)} imports ${name}`).toBe(true);
      }
    }
  });

  it('the page has no inline script', () => {
    const html = readFileSync(resolve(__dirname, '../index.html'), 'utf8');
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
      expect(m[1]).toMatch(/\bsrc=/);
      expect(m[2]!.trim()).toBe('');
    }
    expect(html).toContain('<div id="app"></div>');
    expect(html).toContain('<title>Kelvra Dunvik</title>');
  });
});
