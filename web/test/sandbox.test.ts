import { describe, expect, it } from 'vitest';
import { setLanguage } from '../src/models/i18n';
import { SandboxCard, createStepText, sandboxErrorText, validSandboxName } from '../src/views/home/sandboxCard';
import { pickSandboxFolder, sameHostPath } from '../src/views/home/sandboxPicker';
import { ipc } from './fakeIpc';

const flush = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

const running = { engine: 'podman', installed: true, daemon: 'running', version: 'Podman 4.3.1', ssh_keygen: true, platform: 'linux', probe_error: null };

function card(rows: unknown[] = [{ name: 'box', state: 'running', ssh_port: 20001, mounts: [] }]) {
  ipc().on('sandbox_engine_status', () => running).on('sandbox_list', () => rows).on('sandbox_config_aliases', () => ['box']);
  const c = new SandboxCard({ onOpenMountBrowser: () => undefined });
  document.body.append(c.element);
  return c;
}

const click = (sel: string) => (document.querySelector(sel) as HTMLElement).click();

describe('the sandbox card', () => {
  it('names follow the rule the native side checks', () => {
    for (const ok of ['a', 'kelvra-dunvik', 'x'.repeat(63), 'a_b.c']) expect(validSandboxName(ok), ok).toBe(true);
    for (const bad of ['', 'x'.repeat(64), 'a b', 'é', 'a/b']) expect(validSandboxName(bad), bad).toBe(false);
  });

  it('creates with the proposed name, refusing a bad one without a call', async () => {
    const c = card([]);
    await c.init();
    ipc().on('sandbox_propose_name', () => 'kelvra-dunvik-2').on('sandbox_create', () => ({ row: {} }));
    click('.sandbox-create');
    await flush();
    const input = document.querySelector<HTMLInputElement>('.sandbox-name')!;
    expect(input.value).toBe('kelvra-dunvik-2');
    input.value = 'bad name';
    input.dispatchEvent(new Event('input'));
    click('.sandbox-create-submit');
    await flush();
    expect(document.querySelector('.sandbox-error')!.textContent).toBe('Dùng 1–63 ký tự: chữ, số, dấu chấm, gạch dưới hoặc gạch nối.');
    expect(ipc().callsOf('sandbox_create')).toHaveLength(0);
    document.querySelector<HTMLInputElement>('.sandbox-name')!.value = '  my-box ';
    click('.sandbox-create-submit');
    await flush();
    expect(ipc().callsOf('sandbox_create').map((x) => x.args)).toEqual([{ name: 'my-box' }]);
    expect(ipc().callsOf('sandbox_list')).toHaveLength(2);
    expect(document.querySelector('.sandbox-create-form')).toBeNull();
    c.dispose();
  });

  it('row actions: stop from the menu, delete only after confirming, errors shown in the card', async () => {
    const c = card();
    await c.init();
    ipc().on('sandbox_stop', () => ({})).on('sandbox_delete', () => {
      throw 'engine said no';
    });
    click('.sandbox-menu-btn');
    click('.sandbox-menu .sandbox-stop');
    await flush();
    expect(ipc().callsOf('sandbox_stop').map((x) => x.args)).toEqual([{ host: 'box' }]);
    click('.sandbox-menu-btn');
    click('.sandbox-menu .sandbox-delete');
    await flush();
    expect(document.querySelector('.modal-title')!.textContent).toBe('Xoá sandbox');
    click('.modal .btn.btn--danger');
    await flush();
    expect(ipc().callsOf('sandbox_delete').map((x) => x.args)).toEqual([{ host: 'box' }]);
    expect(document.querySelector('.sandbox-error')!.textContent).toBe('engine said no');
    c.dispose();
  });
  it("a press on another row while a row's menu is open keeps its click: the menu closes after it", async () => {
    const opened: string[] = [];
    ipc()
      .on('sandbox_engine_status', () => running)
      .on('sandbox_config_aliases', () => [])
      .on('sandbox_list', () => ['one', 'two'].map((name) => ({ name, state: 'running', ssh_port: 20001, mounts: [] })));
    const c = new SandboxCard({ onOpenMountBrowser: (host) => opened.push(host) });
    document.body.append(c.element);
    await c.init();
    document.querySelectorAll<HTMLElement>('.sandbox-menu-btn')[0]!.click();
    expect(document.querySelector('.sandbox-menu')).not.toBeNull();
    const open = document.querySelector<HTMLElement>('.sandbox-row[data-sandbox=two]')!;
    // The press that closes the menu, as the window delivers it.
    for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup']) open.dispatchEvent(new MouseEvent(type, { bubbles: true }));
    expect(open.isConnected).toBe(true);
    open.click();
    expect(opened).toEqual(['two']);
    await flush();
    expect(document.querySelector('.sandbox-menu')).toBeNull();
    c.dispose();
  });
});

describe('engine errors on the card', () => {
  it('a machine without subordinate ids is said in the user\'s language with its fix; other texts stay as they came', async () => {
    const podman =
      'podman build failed: Error: writing blob: adding layer with blob "sha256:1f": processing tar file(potentially insufficient UIDs or GIDs available in user namespace (requested 0:42 for /etc/gshadow): Check /etc/subuid and /etc/subgid if configured locally and run "podman system migrate": lchown /etc/gshadow: invalid argument): exit status 1';
    const c = card([]);
    await c.init();
    ipc().on('sandbox_propose_name', () => 'kelvra-dunvik').on('sandbox_create', () => {
      throw podman;
    });
    click('.sandbox-create');
    await flush();
    click('.sandbox-create-submit');
    await flush();
    const shown = document.querySelector('.sandbox-error')!.textContent!;
    expect(shown).toContain('Máy này chưa cấp cho tài khoản của bạn dải mã người dùng phụ');
    expect(shown).toContain('podman system migrate');
    expect(shown).not.toContain('lchown');
    setLanguage('en');
    try {
      for (const raw of [podman, 'cannot find mappings for user me: No subuid ranges found for user "me" in /etc/subuid'])
        expect(sandboxErrorText(raw)).toMatch(/^This computer hasn't given your account the extra user IDs/);
      expect(sandboxErrorText('engine said no')).toBe('engine said no');
    } finally {
      setLanguage('vi');
    }
    c.dispose();
  });
});

describe('a first create that makes the base image', () => {
  it('shows each step of its own create only, and lets go of the events when done', async () => {
    const c = card([]);
    await c.init();
    let finish: (v: unknown) => void = () => undefined;
    ipc().on('sandbox_propose_name', () => 'kelvra-dunvik').on('sandbox_create', () => new Promise((r) => (finish = r)));
    click('.sandbox-create');
    await flush();
    click('.sandbox-create-submit');
    await flush();
    const line = () => document.querySelector<HTMLElement>('.sandbox-progress')!;
    expect(line().textContent).toBe('Đang tạo sandbox…');
    ipc().emit('sandbox://progress', { name: 'kelvra-dunvik', step: 'base-build' });
    expect(line().dataset.step).toBe('base-build');
    expect(line().textContent).toBe('Đang dựng hệ thống nền của sandbox từ kho Debian — lần đầu mất vài phút…');
    // Another window's create of another name is not this one's progress.
    ipc().emit('sandbox://progress', { name: 'other', step: 'container' });
    expect(line().dataset.step).toBe('base-build');
    ipc().emit('sandbox://progress', { name: 'kelvra-dunvik', step: 'something-new' });
    expect(line().textContent).toBe('Đang tạo sandbox…');
    finish({ row: {} });
    await flush();
    expect(document.querySelector('.sandbox-progress')).toBeNull();
    expect(ipc().listenerCount('sandbox://progress')).toBe(0);
    c.dispose();
  });

  it('every step and every way making the base fails reads in both languages', () => {
    const faults: [string, string, string][] = [
      ["The sandbox base can't be made: debootstrap isn't installed.", 'chưa cài chương trình “debootstrap”', 'the “debootstrap” program isn\'t installed'],
      ["The sandbox base can't be made: neither an image registry nor the Debian mirror can be reached.", 'kiểm tra kết nối internet', 'Check the internet connection'],
      ["The sandbox base can't be made: it needs administrator rights.", 'cần quyền quản trị', 'needs administrator rights'],
      ["The sandbox base couldn't be made: E: Couldn't find these debs: tini", 'Không dựng được hệ thống nền của sandbox: E: Couldn\'t find these debs: tini', "The sandbox's base system couldn't be made: E: Couldn't find these debs: tini"],
      ["The sandbox base couldn't be made: potentially insufficient UIDs or GIDs", 'dải mã người dùng phụ', 'extra user IDs'],
      // Rootless Podman where only root may open the tunnel device: a start, and a build step.
      ['podman start failed: Error: unable to start container "c": /usr/bin/slirp4netns failed: "open(\\"/dev/net/tun\\"): Permission denied\\nchild failed(1)\\n"', 'không được dùng “/dev/net/tun”', 'isn\'t allowed to use “/dev/net/tun”'],
      ['/usr/bin/podman build failed: error running container: did not get container start message from parent: EOF Error: building at STEP "RUN pkgs=…": failed to read from slirp4netns sync pipe: EOF', 'không được dùng “/dev/net/tun”', 'isn\'t allowed to use “/dev/net/tun”'],
    ];
    try {
      for (const [lang, i] of [['vi', 1], ['en', 2]] as const) {
        setLanguage(lang);
        for (const f of faults) expect(sandboxErrorText(f[0]), f[0]).toContain(f[i]);
        for (const step of ['base-pull', 'base-build', 'base-import', 'image', 'container'])
          expect(createStepText(step), step).not.toBe(createStepText(null));
      }
    } finally {
      setLanguage('vi');
    }
  });
});

describe('the shared-folder picker', () => {
  it('compares host paths as the native side does', () => {
    expect(sameHostPath('C:\\Users\\me\\', 'C:/Users/me')).toBe(true);
    expect(sameHostPath('', '/')).toBe(true);
    expect(sameHostPath('/a', '/b')).toBe(false);
  });

  it('opens a shared folder, and shares a new one after confirming', async () => {
    const mounts = [{ host_path: '/work/proj', vm_path: '/home/ubuntu/proj' }];
    const chosen = pickSandboxFolder('box', mounts, async () => null);
    expect(document.querySelector('.sandbox-folder-title')!.textContent).toBe('proj');
    click('.sandbox-folder');
    expect(await chosen).toBe('/home/ubuntu/proj');

    // Already shared: its folder, without a restart.
    const again = pickSandboxFolder('box', mounts, async () => '/work/proj/');
    click('.sandbox-add-folder');
    expect(await again).toBe('/home/ubuntu/proj');
    expect(ipc().callsOf('sandbox_add_mount')).toHaveLength(0);

    ipc().on('sandbox_add_mount', () => ({ host_path: '/work/data', vm_path: '/home/ubuntu/data' }));
    const added = pickSandboxFolder('box', [], async () => '/work/data');
    expect(document.querySelector('.sandbox-empty')).not.toBeNull();
    click('.sandbox-add-folder');
    await flush();
    click('.modal-overlay:last-child .btn--primary');
    expect(await added).toBe('/home/ubuntu/data');
    expect(ipc().callsOf('sandbox_add_mount').map((x) => x.args)).toEqual([{ host: 'box', hostPath: '/work/data', vmPath: null }]);
  });
});
