import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../src/models/i18n';
import type { SessionRecord } from '../src/models/session';
import { BootErrorScreen, bootErrorDetail } from '../src/views/bootError';
import { CreditMeters } from '../src/views/footer/statusFooter';
import { AgentUpdateNotifier, UpdateNotifier } from '../src/views/footer/updateNotifiers';
import { LoginScreen } from '../src/views/login/loginScreen';
import { ipc } from './fakeIpc';

const session: SessionRecord = { authenticated: true, email: 'demo@kelvra.test', target: { kind: 'local' }, workspace: '/home/d' };

function root() {
  const el = document.createElement('div');
  document.body.append(el);
  return el;
}

let screen: { dispose(): void } | null = null;
afterEach(() => {
  screen?.dispose();
  screen = null;
  document.querySelectorAll('.modal-overlay').forEach((o) => o.remove());
});

function login(onSuccess = vi.fn()) {
  const s = new LoginScreen(root(), onSuccess);
  s.init();
  screen = s;
  return { s, onSuccess };
}

function submit(email: string, password: string) {
  (document.querySelector('#login-email') as HTMLInputElement).value = email;
  (document.querySelector('#login-password') as HTMLInputElement).value = password;
  document.querySelector('form')!.dispatchEvent(new Event('submit', { cancelable: true }));
}

describe('sign-in', () => {
  it.each([
    ['auth failed: __invalid_credentials__ (401)', 'Email hoặc mật khẩu không đúng.'],
    ['kiro-cli: __vc_runtime_missing__', 'kiro-cli cần Microsoft Visual C++'],
    ['Không kết nối được tới máy chủ', 'Không kết nối được tới máy chủ'],
    ['   ', 'Đăng nhập thất bại.'],
  ])('the failure %j shows %j', async (error, shown) => {
    ipc().on('auth_login', () => {
      throw error;
    });
    login();
    submit(' demo@kelvra.test ', 'pw');
    await vi.waitFor(() => expect(document.querySelector('.login-error')!.hasAttribute('hidden')).toBe(false));
    expect(document.querySelector('.login-error')!.textContent).toContain(shown);
    expect(ipc().callsOf('auth_login')[0]!.args).toEqual({ target: { kind: 'local' }, email: 'demo@kelvra.test', password: 'pw' });
    expect((document.querySelector('.login-submit') as HTMLButtonElement).disabled).toBe(false);
  });

  it('says that the saved sign-in could not be read, in either language, only when told so', () => {
    const told = new LoginScreen(root(), vi.fn(), { notice: { savedSignInUnreadable: true } });
    told.init();
    screen = told;
    const notice = () => told.element.querySelector<HTMLElement>('.login-notice');
    expect(notice()!.textContent).toBe('Không đọc được thông tin đăng nhập đã lưu trên máy này. Vui lòng đăng nhập lại.');
    setLanguage('en');
    try {
      expect(notice()!.textContent).toBe("The sign-in saved on this computer couldn't be read. Please sign in again.");
    } finally {
      setLanguage('vi');
    }
    told.dispose();
    login();
    expect(document.querySelector('.login-notice')).toBeNull();
  });

  it('not verified: only the notice, and resend goes to the address of that attempt', async () => {
    ipc().on('auth_login', () => {
      throw 'portal: __email_not_verified__';
    });
    login();
    submit('first@kelvra.test', 'pw');
    await vi.waitFor(() => expect(document.querySelector('.login-verify')!.hasAttribute('hidden')).toBe(false));
    expect(document.querySelector('.login-error')!.hasAttribute('hidden')).toBe(true);
    (document.querySelector('#login-email') as HTMLInputElement).value = 'edited@kelvra.test';
    ipc().on('auth_resend_verification', () => {
      throw 'HTTP 500';
    });
    (document.querySelector('.login-verify button') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector('.login-resend-status')!.textContent).toBe('Không thể kết nối tới máy chủ. Hãy kiểm tra kết nối và thử lại.'));
    expect(ipc().callsOf('auth_resend_verification')[0]!.args).toEqual({ email: 'first@kelvra.test' });
  });

  it('a language switch while signing in rebuilds the screen, and the sign-in still opens the shell', async () => {
    let answer!: (s: SessionRecord) => void;
    ipc().on('auth_login', () => new Promise((r) => (answer = r)));
    const { onSuccess } = login();
    submit('demo@kelvra.test', 'pw');
    await vi.waitFor(() => expect(document.querySelector('.login-steps-area')!.hasAttribute('hidden')).toBe(false));
    ipc().emit('auth://progress', { line: 'Downloading kiro-cli 1.20.1...' });
    setLanguage('en');
    expect(document.querySelector('.login-submit')!.textContent).toBe('Setting up…');
    expect(document.querySelector('.login-step.is-active')!.getAttribute('data-step')).toBe('installing');
    answer(session);
    await vi.waitFor(() => expect(onSuccess).toHaveBeenCalledWith(session));
    expect(ipc().listenerCount('auth://progress')).toBe(0);
  });

  it.each([
    ['__signup_email_taken__', 'Email này đã được đăng ký. Hãy thử đăng nhập.'],
    ['__signup_invalid__', 'Không thể tạo tài khoản. Hãy kiểm tra email, mật khẩu (8–128 ký tự) và mã giới thiệu.'],
    ['__signup_network__', 'Không thể kết nối tới máy chủ. Hãy kiểm tra kết nối và thử lại.'],
    ['boom', 'Đã xảy ra lỗi ở phía chúng tôi. Vui lòng thử lại sau giây lát.'],
  ])('sign-up failing with %s shows its text', async (error, shown) => {
    ipc().on('auth_signup', () => {
      throw `portal said ${error}`;
    });
    const { s } = login();
    s.switchMode('signup');
    const referral = document.querySelector('#login-referral') as HTMLInputElement;
    expect(referral.required).toBe(true);
    referral.value = ' KELVRA-DEMO ';
    submit('x@kelvra.test', 'long-enough');
    await vi.waitFor(() => expect(document.querySelector('.login-error')!.textContent).toBe(shown));
    expect(ipc().callsOf('auth_signup')[0]!.args).toEqual({ email: 'x@kelvra.test', password: 'long-enough', referralCode: 'KELVRA-DEMO' });
  });

  it('the sent card shows the address as text', async () => {
    ipc().on('auth_signup', () => null);
    const { s } = login();
    s.switchMode('signup');
    (document.querySelector('#login-referral') as HTMLInputElement).value = 'K';
    // The form refuses "<" in an address; an entity it allows shows as typed, never decoded as markup.
    submit("o'neil&amp@kelvra.test", 'long-enough');
    await vi.waitFor(() => expect(document.querySelector('.login-card--sent')).not.toBeNull());
    expect(document.querySelector('.login-card--sent img')).toBeNull();
    expect(document.querySelector('.login-card--sent .login-subtitle')!.textContent).toContain("o'neil&amp@kelvra.test");
  });

  it.each([
    // mode, e-mail, password, referral, the message beside each field
    ['login', '', '', null, { email: 'Vui lòng điền vào trường này.', password: 'Vui lòng điền vào trường này.' }],
    ['login', 'demo@', 'pw', null, { email: 'Hãy nhập một địa chỉ email hợp lệ, ví dụ you@example.com.' }],
    ['login', 'demo kelvra.test', 'pw', null, { email: 'Hãy nhập một địa chỉ email hợp lệ, ví dụ you@example.com.' }],
    ['signup', 'new@kelvra.test', '7-chars', 'K', { password: 'Mật khẩu cần ít nhất 8 ký tự.' }],
    ['signup', 'new@kelvra.test', 'long-enough', '  ', { referral: 'Vui lòng điền vào trường này.' }],
  ] as const)('the %s form stops %j / %j / %j and says why beside each field', (mode, email, password, referral, shown) => {
    const { s } = login();
    if (mode === 'signup') s.switchMode('signup');
    if (referral !== null) (document.querySelector('#login-referral') as HTMLInputElement).value = referral;
    submit(email, password);
    const messages = Object.fromEntries(
      [...document.querySelectorAll<HTMLElement>('.field-error')].filter((m) => !m.hidden).map((m) => [m.id.replace(/^login-|-error$/g, ''), m.textContent]),
    );
    expect(messages).toEqual(shown);
    expect([...ipc().callsOf('auth_login'), ...ipc().callsOf('auth_signup')]).toEqual([]);
    const first = Object.keys(shown)[0]!;
    expect(document.activeElement?.id).toBe(`login-${first}`);
    expect(document.querySelector(`#login-${first}`)!.getAttribute('aria-describedby')).toBe(`login-${first}-error`);
    // The message follows the language, and editing the field takes it away.
    setLanguage('en');
    expect(document.querySelector(`#login-${first}-error`)!.textContent).not.toMatch(/[ịạảốớệđ]/);
    const input = document.querySelector<HTMLInputElement>(`#login-${first}`)!;
    input.dispatchEvent(new Event('input'));
    expect(document.querySelector<HTMLElement>(`#login-${first}-error`)!.hidden).toBe(true);
  });

  it("the portal's unexplained failure is shown in the interface's language", async () => {
    ipc().on('auth_login', () => {
      throw 'Đăng nhập thất bại. Vui lòng thử lại.';
    });
    setLanguage('en');
    login();
    submit('demo@kelvra.test', 'pw');
    await vi.waitFor(() => expect(document.querySelector('.login-error')!.hasAttribute('hidden')).toBe(false));
    expect(document.querySelector('.login-error')!.textContent).toBe('Sign-in failed.');
  });

  it('a sign-in that does not answer can be cancelled; its late answer opens nothing', async () => {
    let answer!: (s: SessionRecord) => void;
    ipc().on('auth_login', () => new Promise((r) => (answer = r)));
    const { onSuccess } = login();
    expect(document.querySelector<HTMLElement>('.login-cancel')!.hidden).toBe(true);
    submit('demo@kelvra.test', 'pw');
    await vi.waitFor(() => expect(document.querySelector<HTMLElement>('.login-cancel')!.hidden).toBe(false));
    expect(document.querySelector('.login-cancel')!.textContent).toBe('Hủy');
    (document.querySelector('.login-cancel') as HTMLButtonElement).click();
    const button = document.querySelector('.login-submit') as HTMLButtonElement;
    expect(button.disabled).toBe(false);
    expect(button.textContent).toBe('Đăng nhập');
    expect(document.querySelector('.login-steps-area')!.hasAttribute('hidden')).toBe(true);
    expect(ipc().listenerCount('auth://progress')).toBe(0);
    answer(session);
    await new Promise((r) => setTimeout(r, 0));
    expect(onSuccess).not.toHaveBeenCalled();
    expect(document.querySelector('.login-error')!.hasAttribute('hidden')).toBe(true);
  });

  it('a found update stays shown through a failed sign-in, with one check', async () => {
    ipc()
      .on('check_for_updates', () => '1.4.0')
      .on('auth_login', () => {
        throw '__invalid_credentials__';
      });
    const s = new LoginScreen(root(), vi.fn(), { updateFirstCheckMs: 0 });
    s.init();
    screen = s;
    const shown = () => [...document.querySelectorAll<HTMLButtonElement>('.login-topbar-slot button')].filter((b) => !b.hidden);
    await vi.waitFor(() => expect(shown()).toHaveLength(1));
    submit('demo@kelvra.test', 'pw');
    await vi.waitFor(() => expect(document.querySelector('.login-error')!.hasAttribute('hidden')).toBe(false));
    expect(shown()).toHaveLength(1);
    expect(ipc().callsOf('check_for_updates')).toHaveLength(1);
  });

  it("the password-reset link is the configured portal's", async () => {
    ipc().on('auth_portal_url', () => 'http://127.0.0.1:8431/portal/');
    login();
    await vi.waitFor(() => expect(document.querySelector('.login-forgot')!.getAttribute('href')).toBe('http://127.0.0.1:8431/portal/forgot-password'));
  });
});

describe('boot error screen', () => {
  it('offers close, sign-out and reset first, then reset-everything after going Home did not help', () => {
    const reload = vi.fn();
    localStorage.setItem('kelvra.tabs', JSON.stringify({ tabs: [{ kind: 'home' }, { kind: 'workspace', target: { kind: 'local' }, workspace: '/a' }], activeId: 'ws:local::/a' }));
    const first = new BootErrorScreen(root(), new Error('survey failed'), { signOut: vi.fn(), reload });
    screen = first;
    const labels = () => [...document.querySelectorAll('.boot-error button')].map((b) => b.textContent);
    expect(labels()).toEqual(['Đóng', 'Đăng xuất', 'Đặt lại và tải lại']);
    expect(document.querySelector('.state-detail')!.textContent).toBe('survey failed');
    (document.querySelector('.boot-error .btn--primary') as HTMLButtonElement).click();
    expect(reload).toHaveBeenCalled();
    expect(sessionStorage.getItem('kelvra.boot.returnedHome')).toBe('1');
    expect(JSON.parse(localStorage.getItem('kelvra.tabs')!).activeId).toBe('home');
    first.dispose();

    localStorage.setItem('kelvra.zoom', '1.25');
    localStorage.setItem('kelvra.lang', 'vi');
    const repeat = new BootErrorScreen(root(), 'again', { signOut: vi.fn(), reload });
    screen = repeat;
    expect(repeat.isRepeat).toBe(true);
    expect(labels()).toEqual(['Đặt lại toàn bộ và tải lại', 'Đăng xuất']);
    (document.querySelector('.boot-error .btn--primary') as HTMLButtonElement).click();
    expect(localStorage.getItem('kelvra.zoom')).toBeNull();
    expect(localStorage.getItem('kelvra.lang')).toBe('vi');
    expect(sessionStorage.getItem('kelvra.boot.returnedHome')).toBeNull();
  });

  it.each([
    [new Error('m'), 'm'],
    ['text', 'text'],
    [{ code: 3 }, '{"code":3}'],
    [{}, '[object Object]'],
    [null, ''],
  ])('detail of %j is %j', (e, out) => expect(bootErrorDetail(e)).toBe(out));
});

describe('update notices and meters', () => {
  it('a check that answers null after a version hides the button again; cancelling keeps it', async () => {
    vi.useFakeTimers();
    try {
      let answer: string | null = '1.4.0';
      ipc().on('check_for_updates', () => answer);
      const button = document.createElement('button');
      document.body.append(button);
      const n = new UpdateNotifier(button, { firstCheckMs: 5000, intervalMs: 60_000 });
      screen = n;
      n.start();
      await vi.advanceTimersByTimeAsync(4999);
      expect(button.hidden).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
      expect(button.hidden).toBe(false);
      button.click();
      await vi.advanceTimersByTimeAsync(0);
      expect(document.querySelector('.modal-message')!.textContent).toContain('(1.4.0)');
      (document.querySelector('.modal .btn') as HTMLButtonElement).click();
      await vi.advanceTimersByTimeAsync(0);
      expect(button.hidden).toBe(false);
      expect(button.disabled).toBe(false);
      answer = null;
      await vi.advanceTimersByTimeAsync(60_000);
      expect(button.hidden).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a failed installation shows update.failed', async () => {
    ipc().on('check_for_updates', () => '1.4.0').on('install_update', () => {
      throw 'signature verification failed';
    });
    const button = document.createElement('button');
    document.body.append(button);
    const n = new UpdateNotifier(button);
    screen = n;
    await n.check();
    button.click();
    await vi.waitFor(() => expect(document.querySelector('.modal .btn--primary')).not.toBeNull());
    (document.querySelector('.modal .btn--primary') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector('.modal-message')!.textContent).toBe('Cập nhật thất bại: signature verification failed'));
  });

  it('the agent-CLI notice shows only an enabled version and runs the update', async () => {
    // The native side's answer: a flag and the offered version.
    ipc().on('agent_update_availability', () => ({ available: true, version: '2.0.0', disabled: false })).on('agent_update_kiro_cli', () => null);
    const button = document.createElement('button');
    document.body.append(button);
    const n = new AgentUpdateNotifier(button);
    screen = n;
    await n.check();
    expect(button.hidden).toBe(false);
    button.click();
    await vi.waitFor(() => expect(document.querySelector('.modal .btn--primary')).not.toBeNull());
    expect(document.querySelector('.modal-message')!.textContent).toBe('Đã có phiên bản AI agent mới (2.0.0). Cập nhật ngay?');
    (document.querySelector('.modal .btn--primary') as HTMLButtonElement).click();
    await vi.waitFor(() => expect(document.querySelector('.modal-title')!.textContent).toBe('Đã cập nhật AI agent'));
    expect(ipc().callsOf('agent_update_kiro_cli')).toHaveLength(1);
    expect(button.hidden).toBe(true);
    for (const answer of [{ available: true, version: '2.0.0', disabled: true }, { available: false, disabled: false }]) {
      ipc().on('agent_update_availability', () => answer);
      await n.check();
      expect(button.hidden).toBe(true);
    }
  });

  it('meters skip the refresh while the window is hidden', async () => {
    vi.useFakeTimers();
    try {
      ipc().on('agent_usage', () => ({ used: 95, total: 100, percentUsed: 95 }));
      const m = new CreditMeters(1000);
      screen = { dispose: () => m.stop() };
      m.start();
      await vi.advanceTimersByTimeAsync(0);
      expect(m.element.querySelector('.meter--usage')!.getAttribute('data-level')).toBe('critical');
      const calls = () => ipc().callsOf('agent_usage').length;
      const hidden = vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      await vi.advanceTimersByTimeAsync(1000);
      expect(calls()).toBe(1);
      hidden.mockReturnValue('visible');
      await vi.advanceTimersByTimeAsync(1000);
      expect(calls()).toBe(2);
      expect(JSON.parse(localStorage.getItem('kelvra.credits')!).usage.total).toBe(100);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('live agents', () => {
  it('merges bursts of status events into one native call and notifies only on change', async () => {
    const { ActiveAgentsStore } = await import('../src/models/activeAgents');
    vi.useFakeTimers();
    const store = new ActiveAgentsStore();
    try {
      ipc().on('agent_active_agents', () => ({ total: 1, byCwd: { '/w': 1 } }));
      const seen: number[] = [];
      const off = store.subscribe((s) => seen.push(s.total));
      await vi.advanceTimersByTimeAsync(0);
      expect(ipc().callsOf('agent_active_agents')).toHaveLength(1);
      ipc().emit('agent://status', { cwd: '/w', sessionId: 's', status: 'running' });
      await vi.advanceTimersByTimeAsync(50);
      ipc().emit('agent://status', { cwd: '/w', sessionId: 's', status: 'stopped' });
      await vi.advanceTimersByTimeAsync(150);
      expect(ipc().callsOf('agent_active_agents')).toHaveLength(2);
      expect(seen).toEqual([0, 1]);
      expect(store.countForCwd('/w')).toBe(1);
      expect(store.countForCwd('constructor')).toBe(0);
      off();
    } finally {
      store.resetForTests();
      vi.useRealTimers();
    }
  });
});
