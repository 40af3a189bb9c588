import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../src/models/i18n';
import { relayEndpoint } from '../src/models/relay/endpoint';
import { loadPairingSettings, savePairingSettings } from '../src/models/relay/protocol';
import { disposeAllRelayClients, setRelayEnvForTests } from '../src/models/relay/registry';
import { LOCAL_TARGET, workspaceKey } from '../src/models/targets';
import { PairingPanel } from '../src/views/sidePanel/pairingPanel';
import { SidePanel } from '../src/views/sidePanel/sidePanel';
import { ipc } from './fakeIpc';
import { FakeRelayEnv, flush } from './fakeRelay';

const A = '/home/u/a';
const B = '/home/u/b';
let env: FakeRelayEnv;
let panel: PairingPanel | null;

beforeEach(() => {
  env = new FakeRelayEnv();
  setRelayEnvForTests(env);
  relayEndpoint.resetForTests();
  ipc().on('get_api_key', () => 'k').on('agent_start', () => 's1');
  panel = null;
});

afterEach(() => {
  panel?.dispose();
  disposeAllRelayClients();
  setRelayEnvForTests(undefined);
  vi.restoreAllMocks();
});

function mount(): PairingPanel {
  panel = new PairingPanel({ now: () => env.time });
  document.body.append(panel.element);
  return panel;
}
/** Relay notifications are drawn at the next display frame. */
const frame = () => new Promise<void>((r) => requestAnimationFrame(() => r()));
const q = <T extends Element = HTMLElement>(sel: string) => panel!.element.querySelector<T & HTMLElement>(sel);
const button = (text: string) => [...panel!.element.querySelectorAll('button')].find((b) => b.textContent?.includes(text))!;

describe('PairingPanel', () => {
  it('is empty on the home tab and shows the disabled view for a workspace never paired', async () => {
    mount();
    panel!.setWorkspace(null, null);
    expect(q('.side-state')!.textContent).toBe('Mở một không gian làm việc để ghép nối thiết bị khác với nó.');
    panel!.setWorkspace(A, LOCAL_TARGET);
    await flush();
    expect(env.sockets).toHaveLength(0);
    expect(q('.side-hint')!.textContent).toContain('Ghép nối đang tắt');
    button('Bật ghép nối').click();
    await flush();
    expect(env.sockets).toHaveLength(1);
    expect(q('.pairing-code')!.textContent).toBe('••••••');
    expect(q('.pairing-status')!.textContent).toBe('Chưa kết nối');
    env.socket.open();
    await frame();
    expect(q('.pairing-status')!.textContent).toBe('Đã kết nối');
    q('[data-focus="reveal"]')!.click();
    expect(q('.pairing-code')!.textContent).toMatch(/^[A-HJ-NP-Z2-9]{6}$/);
    // A new code is masked again.
    const before = q('.pairing-code')!.textContent;
    button('Tạo mã mới').click();
    await flush();
    expect(q('.pairing-code')!.textContent).toBe('••••••');
    q('[data-focus="reveal"]')!.click();
    expect(q('.pairing-code')!.textContent).not.toBe(before);
  });

  it('links the first mention of the participant page, opening outside without opener or referrer', () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: false });
    mount().setWorkspace(A, LOCAL_TARGET);
    const links = [...panel!.element.querySelectorAll('a')];
    expect(links.map((a) => [a.getAttribute('href'), a.target, a.rel])).toEqual([
      ['https://pair.kelvra.app', '_blank', 'noopener noreferrer'],
      ['https://pair.kelvra.app', '_blank', 'noopener noreferrer'],
    ]);
  });

  it('lists devices with surface, age and grant; the host can change the grant and remove a device', async () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: true });
    ipc().on('relay_get_client_mode', () => 'read-only');
    mount().setWorkspace(A, LOCAL_TARGET);
    await flush();
    env.socket.open();
    expect(q('.pairing-no-devices')).not.toBeNull();
    env.socket.receive({ type: 'client_joined', data: { clientId: 'c1' } });
    await flush();
    env.time += 59_000;
    env.socket.receive({ type: 'client_joined', data: { clientId: 'c2' } });
    env.socket.receive({ type: 'client_capabilities', _clientId: 'c2', data: { surface: 'word', wordAvailable: true } });
    await flush();
    env.time += 1_000;
    panel!.refresh();
    const rows = () => [...panel!.element.querySelectorAll('.pairing-device')];
    expect(rows().map((r) => [r.querySelector('.pairing-device-name')!.textContent, r.querySelector('.pairing-device-age')!.textContent])).toEqual([
      ['Client 1', '1m'],
      ['Client 2', '1s'],
    ]);
    expect(rows()[1]!.textContent).toContain('Word sẵn sàng');
    expect(rows()[0]!.textContent).toContain('Trình duyệt');
    env.time += 60 * 60_000;
    panel!.refresh();
    expect(rows()[0]!.querySelector('.pairing-device-age')!.textContent).toBe('1h 1m');

    const grant = rows()[0]!.querySelector<HTMLSelectElement>('select')!;
    grant.value = 'approve';
    grant.dispatchEvent(new Event('change'));
    await flush();
    expect(panel!.client!.getClient('c1')!.grant).toBe('approve');
    expect(rows()[0]!.querySelector<HTMLSelectElement>('select')!.value).toBe('approve');

    // Beside each name: its surface and the time it joined.
    const joinedAt = new Date(panel!.client!.getClient('c2')!.connectedAt).toLocaleTimeString('vi-VN', { hour: '2-digit', minute: '2-digit' });
    expect(rows()[1]!.querySelector('.pairing-device-joined')!.textContent).toBe(`vào lúc ${joinedAt}`);

    // Removal is for good: the room moves to a new code, which every device needs again.
    const code = panel!.client!.pairingCode;
    rows()[1]!.querySelector<HTMLButtonElement>('.pairing-remove')!.click();
    await flush();
    expect(panel!.client!.pairingCode).not.toBe(code);
    expect(rows()).toHaveLength(0);
    expect(ipc().callsOf('relay_client_left').map((c) => c.args.clientId)).toEqual(['c2', 'c1']);
  });

  it('shows each upload of the room as a line, refused ones marked', async () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: true });
    ipc().on('relay_handle_upload', (a) => {
      if ((a.data as { fileName: string }).fileName === 'x.sh') throw 'invalid upload file name: x.sh';
      ipc().emit('relay://file_uploaded', { clientId: 'c1', fileName: 'a.txt', path: `${A}/a.txt`, workspaceKey: a.workspaceKey });
      return null;
    });
    mount().setWorkspace(A, LOCAL_TARGET);
    await flush();
    env.socket.open();
    env.socket.receive({ type: 'client_joined', data: { clientId: 'c1' } });
    await flush();
    expect(q('.pairing-activity-section')!.hidden).toBe(true);
    env.socket.receive({ type: 'upload_file', _clientId: 'c1', data: { fileName: 'a.txt', content: 'aGk=' } });
    env.socket.receive({ type: 'upload_file', _clientId: 'c1', data: { fileName: 'x.sh', content: 'aGk=' } });
    await flush();
    await frame();
    const lines = [...panel!.element.querySelectorAll('.pairing-activity-line')];
    const shown = () => [...panel!.element.querySelectorAll('.pairing-activity-line')].map((l) => [l.getAttribute('data-kind'), l.querySelector('.pairing-activity-text')!.textContent]);
    expect(shown()).toEqual([
      ['upload_refused', 'Client 1: tệp x.sh bị từ chối và không được lưu. “x.sh” không phải là một tên tệp đơn.'],
      ['uploaded', `Client 1 đã tải a.txt lên ${A}/a.txt`],
    ]);
    expect(lines[0]!.querySelector('.ellipsis')).toBeNull();
    // The reason is worded again in the language chosen later.
    setLanguage('en');
    expect(shown()[0]).toEqual(['upload_refused', 'Client 1: x.sh was refused and not saved. “x.sh” is not a plain file name.']);
  });

  it('draws a flood once a display frame, only the rows it changed; a frame that changes nothing draws nothing', async () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: false });
    ipc()
      .on('relay_handle_upload', () => {
        throw 'This device paired with remote edits disabled, so it cannot upload files.';
      })
      .on('relay_get_folder_tree', () => ({ tree: [], rootName: 'a' }));
    mount().setWorkspace(A, LOCAL_TARGET);
    await flush();
    env.socket.open();
    for (const id of ['c1', 'c2']) env.socket.receive({ type: 'client_joined', data: { clientId: id } });
    await flush();
    // A panel with history: the refused uploads of a device in the least mode.
    for (let i = 0; i < 50; i++) env.socket.receive({ type: 'upload_file', _clientId: 'c2', data: { fileName: `f${i}.txt`, content: 'aGk=' } });
    await flush();
    await frame();
    const lines = () => [...panel!.element.querySelectorAll('.pairing-activity-line')];
    const row = (id: string) => panel!.element.querySelector(`.pairing-device[data-client-id="${id}"]`)!;
    expect(lines()).toHaveLength(50);
    const shown = { lines: lines(), other: row('c2'), renamed: row('c1'), status: q('.pairing-status') };
    const changed: Node[] = [];
    const observer = new MutationObserver((records) => changed.push(...records.map((r) => r.target)));
    observer.observe(panel!.element, { subtree: true, childList: true, characterData: true, attributes: true });
    const frames = vi.spyOn(window, 'requestAnimationFrame');
    try {
      for (let i = 0; i < 3_000; i++) {
        const kind = i % 3;
        if (kind === 0) env.socket.receive({ type: 'ping', _clientId: 'c1' });
        else if (kind === 1) env.socket.receive({ type: 'get_folder_tree', _clientId: 'c1' });
        else env.socket.receive({ type: 'set_name', _clientId: 'c1', data: { name: `Lan ${i % 4}` } });
      }
      await flush();
      expect(frames).toHaveBeenCalledTimes(1);
      await frame();
      // Only the renamed device's name changed, to its last one, labels with it; the rest is as it was.
      expect(row('c1')).toBe(shown.renamed);
      expect(row('c1').querySelector('.pairing-device-name')!.textContent).toBe('Lan 3');
      expect(row('c1').querySelector('.pairing-remove')!.getAttribute('aria-label')).toBe('Ngắt kết nối Lan 3');
      expect(lines()).toEqual(shown.lines);
      expect([row('c2'), q('.pairing-status')]).toEqual([shown.other, shown.status]);
      expect(changed.every((n) => row('c1').contains(n))).toBe(true);

      // The same name again changes nothing, so nothing is drawn.
      frames.mockClear();
      changed.length = 0;
      env.socket.receive({ type: 'set_name', _clientId: 'c1', data: { name: 'Lan 3' } });
      await flush();
      await frame();
      expect(frames.mock.calls.length).toBe(1); // the test's own wait
      expect(changed).toEqual([]);
    } finally {
      observer.disconnect();
    }
  });

  it('draws a storm of joins six new rows a frame, in join order, opening the panel once when out of sight', async () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: false });
    // As in a closed side panel, which a join opens.
    const closed = document.createElement('div');
    closed.hidden = true;
    const joins = vi.fn(() => {
      closed.hidden = false;
    });
    panel = new PairingPanel({ now: () => env.time, onJoin: joins });
    closed.append(panel.element);
    document.body.append(closed);
    panel.setWorkspace(A, LOCAL_TARGET);
    await flush();
    env.socket.open();
    for (let i = 1; i <= 15; i++) env.socket.receive({ type: 'client_joined', data: { clientId: `c${i}` } });
    await flush();
    const names = () => [...panel!.element.querySelectorAll('.pairing-device-name')].map((n) => n.textContent);
    const drawn: number[] = [];
    for (let i = 0; i < 3; i++) {
      await frame();
      drawn.push(names().length);
    }
    env.socket.receive({ type: 'client_joined', data: { clientId: 'c16' } });
    await frame();
    drawn.push(names().length);
    expect(drawn).toEqual([6, 12, 15, 16]);
    expect(names()).toEqual(Array.from({ length: 16 }, (_, i) => `Client ${i + 1}`));
    // Once in sight, later joins leave the side panel as it is.
    expect(joins).toHaveBeenCalledTimes(1);
  });

  it('names the device of an upload dropped for its size, in both languages', async () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: true });
    mount().setWorkspace(A, LOCAL_TARGET);
    await flush();
    env.socket.open();
    env.socket.receive({ type: 'client_joined', data: { clientId: 'c1' } });
    env.socket.receive({ type: 'set_name', _clientId: 'c1', data: { name: 'Điện thoại của An' } });
    await flush();
    const content = 'A'.repeat((12.5 * 1024 * 1024 * 4) / 3);
    env.socket.receive(`{"type":"upload_file","data":{"fileName":"phim.mp4","content":"${content}"},"_clientId":"c1"}`);
    await flush();
    await frame();
    const line = () => q('.pairing-activity-line');
    expect(line()!.getAttribute('data-kind')).toBe('too_large');
    expect(line()!.classList.contains('is-refused')).toBe(true);
    expect(line()!.querySelector('.pairing-activity-text')!.textContent).toBe(
      'Điện thoại của An: tệp phim.mp4 (12,5 MB) bị từ chối vì lớn hơn 12 MB, mức tối đa của một lần gửi',
    );
    setLanguage('en');
    expect(line()!.querySelector('.pairing-activity-text')!.textContent).toBe(
      'Điện thoại của An: upload of phim.mp4 (12.5 MB) refused, larger than the 12 MB one send can carry',
    );
  });

  it('copies through the fallback when the clipboard refuses, and shows it for 1.5 s', async () => {
    vi.useFakeTimers();
    try {
      savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: false });
      Object.defineProperty(navigator, 'clipboard', { value: { writeText: () => Promise.reject(new Error('denied')) }, configurable: true });
      const exec = vi.fn(() => true);
      Object.defineProperty(document, 'execCommand', { value: exec, configurable: true });
      mount().setWorkspace(A, LOCAL_TARGET);
      q('.pairing-copy')!.click();
      await vi.advanceTimersByTimeAsync(0);
      expect(exec).toHaveBeenCalledWith('copy');
      expect(q('.pairing-copy')!.classList.contains('is-copied')).toBe(true);
      expect(q('.pairing-copy')!.textContent).toContain('Đã sao chép ✓');
      await vi.advanceTimersByTimeAsync(1_499);
      expect(q('.pairing-copy')!.classList.contains('is-copied')).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
      expect(q('.pairing-copy')!.textContent).toContain('Sao chép mã');
    } finally {
      vi.useRealTimers();
    }
  });

  it('disabling stores it for that workspace only, and the tab stays down when shown again', async () => {
    for (const w of [A, B]) savePairingSettings(workspaceKey(LOCAL_TARGET, w), { enabled: true, allowEdits: false });
    mount().setWorkspace(A, LOCAL_TARGET);
    await flush();
    env.socket.open();
    button('Tắt ghép nối').click();
    expect(loadPairingSettings(workspaceKey(LOCAL_TARGET, A)).enabled).toBe(false);
    expect(loadPairingSettings(workspaceKey(LOCAL_TARGET, B)).enabled).toBe(true);
    panel!.setWorkspace(B, LOCAL_TARGET);
    await flush();
    panel!.setWorkspace(A, LOCAL_TARGET);
    await flush();
    expect(env.sockets).toHaveLength(2); // A once, then B; A not again
    expect(q('.pairing-disabled')).not.toBeNull();
  });

  it('re-renders in English on a language change', () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: false });
    mount().setWorkspace(A, LOCAL_TARGET);
    setLanguage('en');
    expect(q('.pairing-status')!.textContent).toBe('Disconnected');
    expect(q('.pairing-edits')!.textContent).toContain('Paired devices are read-only.');
  });
});

describe('SidePanel pairing tab', () => {
  it('connects a shown workspace while the panel is closed, and opens on its pairing tab when a device joins', async () => {
    savePairingSettings(workspaceKey(LOCAL_TARGET, A), { enabled: true, allowEdits: false });
    const side = new SidePanel({ onOpenFile: () => undefined, onSkillsChanged: () => undefined });
    document.body.append(side.element);
    try {
      await side.setWorkspace(A, LOCAL_TARGET);
      await flush();
      expect(side.isOpen()).toBe(false);
      expect(env.sockets).toHaveLength(1);
      env.socket.open();
      env.socket.receive({ type: 'client_joined', data: { clientId: 'c1' } });
      await flush();
      expect(side.isOpen()).toBe(false);
      await frame();
      expect(side.isOpen()).toBe(true);
      expect(side.element.querySelector('.side-tab[aria-selected="true"]')!.getAttribute('data-section')).toBe('pairing');
      expect(side.element.querySelector('.pairing-device-name')!.textContent).toBe('Client 1');
    } finally {
      side.dispose();
    }
  });
});
