// The shell's connecting and time-out screens in the real window. They have
// no language switcher of their own: they follow a switch made in another
// window of the program, live.
import { after, before, describe, test } from 'node:test';
import { rmSync } from 'node:fs';
import { eventually, withScreenshotOnFailure } from '../lib/harness.mjs';
import { silentHost, startAppWithSsh } from '../lib/ssh.mjs';
import { startStandins } from '../lib/standins.mjs';
import { page, reloadPage, setLanguage, signIn, visible } from '../lib/conversation.mjs';
import { checkBothLanguages } from '../lib/languages.mjs';

describe('connecting and time-out screens', () => {
  let peers;
  let app;
  let d;
  let silent;
  let main;
  let other;

  before(async () => {
    peers = await startStandins();
    // A host that takes the connection and never answers: whether ssh's own
    // limit (15 s, on its command line, before this config's) or the shell's
    // 20 s ends the switch first, the screen says it timed out.
    silent = await silentHost();
    app = await startAppWithSsh({
      env: peers.env,
      prefix: 'kd-e2e-connecting-',
      sshConfig: `Host dead-host\n  HostName 127.0.0.1\n  Port ${silent.port}\n  ConnectTimeout 25\n`,
    });
    d = app.driver;
    await d.manage().window().setRect({ width: 1100, height: 720 });
  });

  after(async () => {
    if (app) await app.stop();
    if (app) rmSync(app.home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
    if (silent) silent.close();
    if (peers) await peers.stop();
  });

  const step = (name, fn) => test(name, { timeout: 240000 }, (t) => withScreenshotOnFailure(d, name, () => fn(t)));

  /** Switches the language from the second window's Home menu and comes back. */
  async function switchElsewhere(code) {
    await d.switchTo().window(other);
    await setLanguage(d, code);
    // Close the menu again so the next switch finds it as it was.
    await page(d, `document.body.click();`);
    await d.switchTo().window(main);
    await eventually(async () => (await page(d, `return document.documentElement.lang;`)) === code, 5000, `language ${code} here`);
  }

  /** Tabs as a previous run left them, then the page starts again. */
  async function reloadWithTabs(tabs) {
    await page(d, `
      const s = JSON.parse(localStorage.getItem('kelvra.tabs')) || { tabs: [{ kind: 'home' }], activeId: 'home' };
      for (const t of args[0]) s.tabs.push(t);
      localStorage.setItem('kelvra.tabs', JSON.stringify(s));`, tabs);
    await reloadPage(d, '.app-shell .tab-strip', 30000);
  }

  step('a second window is open on Home beside the main one', async () => {
    await signIn(d);
    main = await d.getWindowHandle();
    await page(d, `return await kdIpc.invoke('new_window', {});`);
    const handles = await eventually(async () => {
      const h = await d.getAllWindowHandles();
      return h.length === 2 ? h : null;
    }, 20000, 'the second window');
    other = handles.find((h) => h !== main);
    await d.switchTo().window(other);
    await eventually(() => visible(d, '.home-title'), 60000, 'Home in the second window');
    await d.switchTo().window(main);
  });

  step('the connecting screen and the time-out screen switch language live', async () => {
    await reloadWithTabs([{ kind: 'workspace', target: { kind: 'ssh', host: 'dead-host' }, workspace: '/srv/site' }]);
    await page(d, `document.querySelector('.tab-strip [data-tab-id="ws:ssh:dead-host::/srv/site"]').click();`);
    await eventually(() => visible(d, '.shell-connecting'), 10000, 'the connecting screen');
    await checkBothLanguages(d, 'lang-connecting', switchElsewhere, '.shell-connecting .state-title',
      'Đang kết nối tới “dead-host”…', 'Connecting to “dead-host”…');
    await eventually(() => visible(d, '.shell-target-error'), 40000, 'the time-out screen');
    await checkBothLanguages(d, 'lang-target-timeout', switchElsewhere, '.shell-target-error .state-title',
      'Không thể chuyển: Kết nối quá thời gian chờ. Máy chủ có thể không còn tồn tại hoặc không phản hồi.',
      "Could not switch: Connection timed out. The host may no longer exist or isn't responding.");
    await page(d, `document.querySelectorAll('.shell-target-error button')[2].click();`);
    await eventually(() => visible(d, '.home-title'), 10000, 'Home');
  });
});
