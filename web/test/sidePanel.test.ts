import { describe, expect, it, vi } from 'vitest';
import { McpServersPanel } from '../src/views/sidePanel/mcpServersPanel';
import { type McpSurvey, serverRows, skillSwitch } from '../src/views/sidePanel/model';
import { SidePanel } from '../src/views/sidePanel/sidePanel';
import { SkillsPanel } from '../src/views/sidePanel/skillsPanel';
import { ipc } from './fakeIpc';
import { setLanguage } from '../src/models/i18n';

const SSH = { kind: 'ssh', host: 'box' } as const;

function survey(over: Partial<McpSurvey> & { servers: McpSurvey['servers'] }): McpSurvey {
  return { globalPath: '/h/.kiro/settings/mcp.json', workspacePath: '/w/.kiro/settings/mcp.json', workspaceFileExists: false, ...over };
}
const hosted = (name: string, disabled = false) => ({ name, label: name.toUpperCase(), description: 'd', disabled, foreign: false });
const own = (name: string, disabled = false) => ({ name, label: name, description: 'u', disabled, foreign: true });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('server rows', () => {
  it("show a hosted service's words in the interface's language, and a user's own server's as they are", () => {
    const s = survey({
      servers: [
        { name: 'dunvikai-ocr', label: 'Nhận diện ký tự (OCR)', description: 'Trích xuất văn bản từ ảnh hoặc PDF.', disabled: false, foreign: false },
        { name: 'dunvikai-ocr-mine', label: 'OCR của tôi', description: 'riêng', disabled: false, foreign: true },
      ],
    });
    const shown = () => serverRows(s, 'global', null).map((r) => [r.label, r.description]);
    expect(shown()).toEqual([['Nhận diện ký tự (OCR)', 'Trích xuất văn bản từ ảnh hoặc PDF.'], ['OCR của tôi', 'riêng']]);
    setLanguage('en');
    try {
      expect(shown()).toEqual([['Text recognition (OCR)', 'Extract text from images or PDFs.'], ['OCR của tôi', 'riêng']]);
    } finally {
      setLanguage('vi');
    }
  });

  it('puts own servers last and derives the badges', () => {
    const cases = [
      { scope: 'global' as const, file: false, global: null, want: [['dunvikai-ocr', false, false], ['mine', false, false]] },
      { scope: 'workspace' as const, file: false, global: null, want: [['dunvikai-ocr', true, false], ['mine', true, false]] },
      {
        scope: 'workspace' as const,
        file: true,
        global: survey({ servers: [hosted('dunvikai-ocr'), own('mine', true)] }),
        want: [['dunvikai-ocr', false, true], ['mine', false, false]],
      },
    ];
    for (const c of cases) {
      const s = survey({ servers: [own('mine', true), hosted('dunvikai-ocr', true)], workspaceFileExists: c.file });
      const rows = serverRows(s, c.scope, c.global);
      expect(rows.map((r) => [r.name, r.inherited, r.enabledGlobally])).toEqual(c.want);
    }
  });

  it('locks a globally installed skill at workspace scope only', () => {
    const skill = { name: 's', label: 'S', description: '', globalInstalled: true, workspaceInstalled: false };
    expect(skillSwitch(skill, 'workspace')).toEqual({ on: true, locked: true });
    expect(skillSwitch(skill, 'global')).toEqual({ on: true, locked: false });
  });
});

describe('McpServersPanel', () => {
  it('toggles on the workspace and its target, and the inherited hint goes once the file exists', async () => {
    let own_file = false;
    ipc()
      .on('mcp_survey', (a) =>
        a.workspace
          ? survey({ servers: [hosted('dunvikai-ocr', own_file), own('mine')], workspaceFileExists: own_file })
          : survey({ servers: [hosted('dunvikai-ocr'), own('mine')] }),
      )
      .on('mcp_set_server_enabled', () => {
        own_file = true;
        return false;
      });
    const opened: string[] = [];
    const panel = new McpServersPanel({ onOpenFile: (p) => opened.push(p) });
    document.body.append(panel.element);
    await panel.setWorkspace('/w', SSH);
    const hint = panel.element.querySelector<HTMLElement>('.side-hint')!;
    expect(hint.hidden).toBe(false);
    // Inherited: the file in effect is the global one.
    panel.element.querySelector<HTMLButtonElement>('.side-toolbar .icon-btn')!.click();
    expect(opened).toEqual(['/h/.kiro/settings/mcp.json']);
    opened.length = 0;
    expect(panel.element.querySelectorAll('.badge').length).toBe(2);
    const sw = panel.element.querySelector<HTMLInputElement>('[data-server="dunvikai-ocr"]')!;
    sw.checked = false;
    sw.dispatchEvent(new Event('change'));
    await flush();
    await flush();
    const set = ipc().calls.find((c) => c.command === 'mcp_set_server_enabled')!;
    expect(set.args).toEqual({ name: 'dunvikai-ocr', enabled: false, workspace: '/w', target: SSH });
    expect(hint.hidden).toBe(true);
    expect(panel.element.querySelector('[data-name="dunvikai-ocr"]')!.textContent).toContain('đang bật ở toàn cục');
    panel.element.querySelector<HTMLButtonElement>('.side-toolbar .icon-btn')!.click();
    expect(opened).toEqual(['/w/.kiro/settings/mcp.json']);
    panel.dispose();
  });

  it('drops a survey that a newer one overtook, and shows a failure', async () => {
    let release: (v: unknown) => void = () => undefined;
    ipc().on('mcp_survey', (a) => {
      if (a.workspace === '/slow') return new Promise((r) => (release = r));
      if (a.workspace === '/bad') throw new Error('bad mcp.json');
      return survey({ servers: [own(`from-${String(a.workspace)}`)] });
    });
    const panel = new McpServersPanel({ onOpenFile: () => undefined });
    const slow = panel.setWorkspace('/slow', null);
    await panel.setWorkspace('/fast', null);
    release(survey({ servers: [own('from-slow')] }));
    await slow;
    expect(panel.element.querySelector('[data-name]')!.getAttribute('data-name')).toBe('from-/fast');
    await expect(panel.setWorkspace('/bad', null)).rejects.toThrow('bad mcp.json');
    const banner = panel.element.querySelector<HTMLElement>('.notice--error')!;
    expect(banner.hidden).toBe(false);
    expect(banner.textContent).toBe('bad mcp.json');
    panel.dispose();
  });
});

describe('McpServersPanel: a file that cannot be read', () => {
  it('says so with its backup, opens the file in effect, and goes once a survey reads it again', async () => {
    let damage: McpSurvey['fileDamage'] = { backupPath: '/h/.kiro/settings/mcp.json.bak.1700000000000' };
    ipc().on('mcp_survey', (a) =>
      survey({ servers: [hosted('dunvikai-ocr')], workspaceFileExists: false, fileDamage: a.workspace ? damage : null }),
    );
    const opened: string[] = [];
    const panel = new McpServersPanel({ onOpenFile: (p) => opened.push(p) });
    document.body.append(panel.element);
    await panel.setWorkspace('/w', null);
    const notice = panel.element.querySelector<HTMLElement>('.mcp-damage')!;
    expect(notice.hidden).toBe(false);
    expect(notice.textContent).toContain('Không đọc được tệp mcp.json');
    expect(notice.querySelector('.mcp-damage-backup')!.textContent).toBe('/h/.kiro/settings/mcp.json.bak.1700000000000');
    // The server rows stay: the session goes on with what it can use.
    expect(panel.element.querySelectorAll('[data-name]')).toHaveLength(1);
    const [open, again] = notice.querySelectorAll<HTMLButtonElement>('.mcp-damage-actions button');
    expect(open!.textContent).toBe('Mở mcp.json');
    open!.click();
    // Without a file of its own the workspace uses the global one, the file in effect.
    expect(opened).toEqual(['/h/.kiro/settings/mcp.json']);

    setLanguage('en');
    try {
      expect(notice.textContent).toContain("mcp.json couldn't be read");
      damage = { backupPath: null };
      again!.click();
      await vi.waitFor(() => expect(notice.textContent).toContain('no backup copy could be made'));
      expect(notice.querySelector<HTMLElement>('.mcp-damage-backup')!.hidden).toBe(true);
      damage = null;
      again!.click();
      await vi.waitFor(() => expect(notice.hidden).toBe(true));
    } finally {
      setLanguage('vi');
    }
    panel.dispose();
  });
});

describe('SkillsPanel', () => {
  const bundle = { name: 'dunvikai-hyperframes', label: 'Tạo video HyperFrames', description: 'x', globalInstalled: true, workspaceInstalled: false };

  it('keeps a global skill locked on at workspace scope and lists only this scope\'s own skills', async () => {
    ipc()
      .on('survey_canonical_skills', () => [bundle])
      .on('list_skills', () => [
        { id: 'a', name: 'Mine', description: 'd', origin: 'workspace', canonical: false },
        { id: 'b', name: 'User one', description: '', origin: 'user', canonical: false },
      ]);
    const panel = new SkillsPanel({ onChanged: () => undefined });
    await panel.setWorkspace('/w', SSH);
    const sw = panel.element.querySelector<HTMLInputElement>('[data-skill]')!;
    expect([sw.checked, sw.disabled]).toEqual([true, true]);
    expect(panel.element.textContent).toContain('Mine');
    expect(panel.element.textContent).not.toContain('User one');
    expect(ipc().calls.find((c) => c.command === 'list_skills')!.args).toEqual({ workspace: '/w', target: SSH });
    await panel.setScope('global');
    expect(panel.element.querySelector<HTMLInputElement>('[data-skill]')!.disabled).toBe(false);
    expect(panel.element.textContent).toContain('User one');
    panel.dispose();
  });

  it('shows the bundle when listing fails, and the no-workspace text without one', async () => {
    ipc()
      .on('survey_canonical_skills', () => [{ ...bundle, globalInstalled: false }])
      .on('list_skills', () => {
        throw new Error('no');
      })
      .on('set_skill_enabled', () => null);
    let changed = 0;
    const panel = new SkillsPanel({ onChanged: () => changed++ });
    await panel.setWorkspace('/w', null);
    const sw = panel.element.querySelector<HTMLInputElement>('[data-skill]')!;
    sw.checked = true;
    sw.dispatchEvent(new Event('change'));
    await flush();
    await flush();
    expect(ipc().calls.find((c) => c.command === 'set_skill_enabled')!.args).toEqual({
      workspace: '/w', name: 'dunvikai-hyperframes', enabled: true, scope: 'workspace', target: null,
    });
    expect(changed).toBe(1);
    await panel.setWorkspace(null, null);
    await panel.setScope('workspace');
    expect(panel.element.querySelector('.scope-tab')!.hasAttribute('disabled')).toBe(true);
    panel.dispose();
  });
});

describe('SidePanel', () => {
  it('opens on the MCP section, switches to skills and closes with its button', async () => {
    ipc().on('mcp_survey', () => survey({ servers: [hosted('dunvikai-ocr')] })).on('survey_canonical_skills', () => []);
    let closed = 0;
    const panel = new SidePanel({ onOpenFile: () => undefined, onSkillsChanged: () => undefined });
    panel.setOnClose(() => closed++);
    document.body.append(panel.element);
    expect(panel.toggle()).toBe(true);
    await flush();
    expect(ipc().calls.some((c) => c.command === 'mcp_survey')).toBe(true);
    await panel.show('skills');
    expect(panel.element.querySelector('.side-title')!.textContent).toBe('Kỹ năng');
    panel.element.querySelector<HTMLButtonElement>('.side-header .icon-btn')!.click();
    expect([panel.isOpen(), closed]).toEqual([false, 1]);
    panel.dispose();
    panel.dispose();
  });
});

describe('SidePanel while closed', () => {
  it('surveys a workspace only once it is opened', async () => {
    ipc().on('mcp_survey', () => survey({ servers: [] })).on('survey_canonical_skills', () => []);
    const panel = new SidePanel({ onOpenFile: () => undefined, onSkillsChanged: () => undefined });
    await panel.setWorkspace('/a', SSH);
    await panel.setWorkspace('/b', SSH);
    expect(ipc().calls.length).toBe(0);
    panel.setOpen(true);
    await flush();
    const surveyed = ipc().calls.filter((c) => c.command === 'mcp_survey').map((c) => c.args.workspace);
    expect(surveyed).toEqual(['/b', null]);
    panel.dispose();
  });
});
