// The agent's MCP servers on the workspace's target, at workspace or global
// scope: the hosted services and the user's own servers, each with a switch.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { mcpApi } from '../../models/commands';
import { fileErrorText } from '../../models/fileErrors';
import { onLanguageChange, translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import { icons } from '../icons';
import { configPath, type McpSurvey, type Scope, Sequencer, serverRows } from './model';
import { serverIcon } from './serverIcons';

export interface McpServersPanelOptions {
  onOpenFile: (path: string) => void;
}

// Survey and switch failures are mostly the file's (mcp.json unreadable,
// its folder not writable): worded in the interface's language.
const errorText = fileErrorText;

export class McpServersPanel {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private survey: McpSurvey | null = null;
  private globalSurvey: McpSurvey | null = null;
  private workspace: string | null = null;
  private target: Target | null = null;
  private scope: Scope = 'global';
  private busy = false;
  private loading = false;
  private error = '';
  private readonly surveys = new Sequencer();
  private readonly wsTab: HTMLButtonElement;
  private readonly globalTab: HTMLButtonElement;
  private readonly hint: HTMLElement;
  private readonly enableAll: HTMLButtonElement;
  private readonly disableAll: HTMLButtonElement;
  private readonly openLabel: HTMLElement;
  private readonly openButton: HTMLButtonElement;
  private readonly banner: HTMLElement;
  private readonly damage: HTMLElement;
  private readonly damageText: HTMLElement;
  private readonly damageBackup: HTMLElement;
  private readonly damageOpen: HTMLButtonElement;
  private readonly damageRetry: HTMLButtonElement;
  private readonly list: HTMLElement;

  constructor(private readonly options: McpServersPanelOptions) {
    this.wsTab = h('button', { class: 'scope-tab', type: 'button', role: 'tab' });
    this.globalTab = h('button', { class: 'scope-tab', type: 'button', role: 'tab' });
    this.hint = h('p', { class: 'side-hint', hidden: true });
    this.enableAll = h('button', { class: 'btn btn--sm', type: 'button' });
    this.disableAll = h('button', { class: 'btn btn--sm', type: 'button' });
    this.openLabel = h('span', { class: 'side-open-label' });
    this.openButton = h('button', { class: 'icon-btn', type: 'button' });
    this.banner = h('div', { class: 'notice notice--error', role: 'alert', hidden: true });
    // The file in effect could not be read: the agent runs without its
    // servers until it is mended, so this stays up until a survey reads it.
    this.damageText = h('p', { class: 'mcp-damage-text' });
    this.damageBackup = h('code', { class: 'mcp-damage-backup' });
    this.damageOpen = h('button', { class: 'btn btn--sm', type: 'button' });
    this.damageRetry = h('button', { class: 'btn btn--sm', type: 'button' });
    this.damage = h(
      'div',
      { class: 'notice notice--warning mcp-damage', role: 'alert', hidden: true },
      h('div', { class: 'mcp-damage-body' }, this.damageText, this.damageBackup,
        h('div', { class: 'mcp-damage-actions' }, this.damageOpen, this.damageRetry)),
    );
    this.list = h('div', { class: 'server-list', role: 'list' });
    this.element = h(
      'section',
      { class: 'mcp-panel' },
      h('div', { class: 'scope-tabs', role: 'tablist' }, this.wsTab, this.globalTab),
      this.hint,
      h('div', { class: 'side-toolbar' }, this.enableAll, this.disableAll,
        h('span', { class: 'side-toolbar-spacer' }), this.openLabel, this.openButton),
      this.banner,
      this.damage,
      this.list,
    );
    const on = <K extends keyof HTMLElementEventMap>(el: HTMLElement, type: K, fn: (e: HTMLElementEventMap[K]) => void) => {
      el.addEventListener(type, fn);
      this.store.add(() => el.removeEventListener(type, fn));
    };
    on(this.wsTab, 'click', () => void this.setScope('workspace').catch((e) => this.fail(e)));
    on(this.globalTab, 'click', () => void this.setScope('global').catch((e) => this.fail(e)));
    on(this.enableAll, 'click', () => void this.bulk(true));
    on(this.disableAll, 'click', () => void this.bulk(false));
    const openConfig = () => {
      const path = configPath(this.survey, this.scope);
      if (path) this.options.onOpenFile(path);
    };
    on(this.openButton, 'click', openConfig);
    on(this.damageOpen, 'click', openConfig);
    on(this.damageRetry, 'click', () => void this.refresh().catch(() => undefined));
    this.store.add(onLanguageChange(() => this.render()));
    this.render();
  }

  get currentScope(): Scope {
    return this.scope;
  }

  async init(): Promise<void> {
    await this.refresh();
  }

  async setWorkspace(workspace: string | null, target: Target | null): Promise<void> {
    const changed = workspace !== this.workspace || JSON.stringify(target) !== JSON.stringify(this.target);
    this.workspace = workspace;
    this.target = target;
    if (changed) this.scope = workspace ? 'workspace' : 'global';
    await this.refresh();
  }

  async setScope(scope: Scope): Promise<void> {
    if (scope === this.scope) return;
    if (scope === 'workspace' && !this.workspace) return;
    this.scope = scope;
    await this.refresh();
  }

  /** Surveys again; an answer that a newer survey overtook is dropped. */
  async refresh(): Promise<void> {
    const seq = this.surveys.next();
    this.loading = true;
    this.render();
    const workspace = this.scope === 'workspace' ? this.workspace : null;
    try {
      const [survey, global] = await Promise.all([
        mcpApi.survey(workspace, this.target) as Promise<McpSurvey>,
        workspace
          ? (mcpApi.survey(null, this.target) as Promise<McpSurvey>).catch(() => null)
          : Promise.resolve(null),
      ]);
      if (!this.surveys.isLatest(seq) || this.store.disposed) return;
      this.survey = survey;
      this.globalSurvey = global;
      this.error = '';
    } catch (err) {
      if (!this.surveys.isLatest(seq) || this.store.disposed) return;
      this.survey = null;
      this.error = errorText(err);
      throw err;
    } finally {
      if (this.surveys.isLatest(seq)) {
        this.loading = false;
        this.render();
      }
    }
  }

  private fail(err: unknown): void {
    this.error = errorText(err);
    this.render();
  }

  private async change(work: () => Promise<unknown>): Promise<void> {
    if (this.busy) {
      this.render();
      return;
    }
    this.busy = true;
    this.error = '';
    this.render();
    try {
      await work();
      await this.refresh();
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.busy = false;
      this.render();
    }
  }

  private toggle(name: string, enabled: boolean): Promise<void> {
    const workspace = this.scope === 'workspace' ? this.workspace : null;
    return this.change(() => mcpApi.setServerEnabled(name, enabled, workspace, this.target));
  }

  private bulk(enabled: boolean): Promise<void> {
    if (this.busy) return Promise.resolve();
    const workspace = this.scope === 'workspace' ? this.workspace : null;
    return this.change(() => mcpApi.setAllServersEnabled(enabled, workspace, this.target));
  }

  private render(): void {
    if (this.store.disposed) return;
    const ws = this.scope === 'workspace';
    this.wsTab.textContent = translate('scope.workspace');
    this.globalTab.textContent = translate('scope.global');
    this.wsTab.setAttribute('aria-selected', String(ws));
    this.globalTab.setAttribute('aria-selected', String(!ws));
    this.wsTab.disabled = this.busy || !this.workspace;
    this.globalTab.disabled = this.busy;
    this.hint.textContent = translate('scope.inheritedHint');
    this.hint.hidden = !(ws && this.survey && !this.survey.workspaceFileExists);
    this.enableAll.innerHTML = icons.check(14) + ' ';
    this.enableAll.append(translate('mcp.enableAll'));
    this.disableAll.innerHTML = icons.minus(14) + ' ';
    this.disableAll.append(translate('mcp.disableAll'));
    this.enableAll.disabled = this.disableAll.disabled = this.busy || !this.survey;
    this.openLabel.textContent = translate('mcp.openConfig');
    const openTip = translate(ws ? 'mcp.openWorkspace' : 'mcp.openGlobal');
    this.openButton.innerHTML = icons.folder(16, openTip);
    this.openButton.title = openTip;
    this.openButton.disabled = !configPath(this.survey, this.scope);
    this.banner.hidden = !this.error;
    this.banner.textContent = this.error;
    this.renderDamage();
    this.renderRows();
  }

  private renderDamage(): void {
    const damage = this.survey?.fileDamage ?? null;
    this.damage.hidden = !damage;
    if (!damage) return;
    const backup = damage.backupPath;
    this.damageText.textContent = translate(backup ? 'mcp.damaged' : 'mcp.damagedNoBackup');
    this.damageBackup.hidden = !backup;
    this.damageBackup.textContent = backup ?? '';
    this.damageBackup.title = backup ?? '';
    this.damageOpen.textContent = translate('mcp.openConfig');
    this.damageOpen.disabled = !configPath(this.survey, this.scope);
    this.damageRetry.textContent = translate('mcp.checkAgain');
    this.damageRetry.disabled = this.loading;
  }

  private renderRows(): void {
    this.list.setAttribute('aria-busy', String(this.loading));
    if (!this.survey) {
      const text = this.loading ? translate('folder.loading') : '';
      this.list.replaceChildren(h('p', { class: 'side-state' }, text));
      return;
    }
    const rows = serverRows(this.survey, this.scope, this.globalSurvey);
    const out: HTMLElement[] = [];
    let headed = false;
    for (const row of rows) {
      if (row.foreign && !headed) {
        headed = true;
        out.push(h('h4', { class: 'side-heading' }, translate('mcp.other')));
      }
      const icon = h('span', { class: 'server-icon' });
      icon.innerHTML = serverIcon(row.name, row.foreign);
      const badges = h('span', { class: 'badges' });
      if (row.enabledGlobally) badges.append(h('span', { class: 'badge badge--info' }, translate('mcp.enabledGlobally')));
      if (row.foreign) badges.append(h('span', { class: 'badge' }, translate('mcp.foreign')));
      else if (row.inherited) badges.append(h('span', { class: 'badge' }, translate('mcp.inherited')));
      const sw = h('input', {
        class: 'switch',
        type: 'checkbox',
        role: 'switch',
        'aria-label': row.label,
        'data-server': row.name,
      });
      sw.checked = !row.off;
      sw.disabled = this.busy;
      sw.addEventListener('change', () => void this.toggle(row.name, sw.checked));
      const label = h('span', { class: 'server-label', title: row.label }, row.label);
      out.push(
        h(
          'div',
          { class: 'server-row', role: 'listitem', 'data-name': row.name },
          icon,
          h('div', { class: 'server-text' }, h('div', { class: 'server-title' }, label, badges),
            row.description ? h('div', { class: 'server-desc', title: row.description }, row.description) : null),
          sw,
        ),
      );
    }
    this.list.replaceChildren(...out);
  }

  dispose(): void {
    this.store.dispose();
    this.element.remove();
  }
}
