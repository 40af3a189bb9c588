// The agent's skills on the workspace's target: the built-in bundle with a
// switch per scope, and the user's own skills listed beside it.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { agentApi } from '../../models/commands';
import { onLanguageChange, translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import { icons } from '../icons';
import { type BuiltinSkill, type ListedSkill, type Scope, Sequencer, skillSwitch, userDefinedSkills } from './model';

export interface SkillsPanelOptions {
  onChanged: () => void;
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export class SkillsPanel {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private workspace: string | null = null;
  private target: Target | null = null;
  private scope: Scope = 'global';
  private skills: BuiltinSkill[] = [];
  private userDefined: ListedSkill[] = [];
  private readonly toggling = new Set<string>();
  private error = '';
  private loading = false;
  private readonly loads = new Sequencer();
  private readonly wsTab: HTMLButtonElement;
  private readonly globalTab: HTMLButtonElement;
  private readonly body: HTMLElement;

  constructor(private readonly options: SkillsPanelOptions) {
    this.wsTab = h('button', { class: 'scope-tab', type: 'button', role: 'tab' });
    this.globalTab = h('button', { class: 'scope-tab', type: 'button', role: 'tab' });
    this.body = h('div', { class: 'skills-body' });
    this.element = h('section', { class: 'skills-panel' },
      h('div', { class: 'scope-tabs', role: 'tablist' }, this.wsTab, this.globalTab), this.body);
    const ws = () => void this.setScope('workspace');
    const gl = () => void this.setScope('global');
    this.wsTab.addEventListener('click', ws);
    this.globalTab.addEventListener('click', gl);
    this.store.add(() => {
      this.wsTab.removeEventListener('click', ws);
      this.globalTab.removeEventListener('click', gl);
    });
    this.store.add(onLanguageChange(() => this.render()));
    this.render();
  }

  async setWorkspace(workspace: string | null, target: Target | null = null): Promise<void> {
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

  async refresh(): Promise<void> {
    const seq = this.loads.next();
    if (this.scope === 'workspace' && !this.workspace) {
      this.skills = [];
      this.userDefined = [];
      this.error = '';
      this.render();
      return;
    }
    this.loading = true;
    this.error = '';
    this.render();
    const ws = this.workspace ?? '';
    try {
      const [survey, list] = await Promise.all([
        agentApi.surveySkills(ws, this.target) as Promise<BuiltinSkill[]>,
        (agentApi.listSkills(this.scope === 'global' ? '' : ws, this.target) as Promise<ListedSkill[]>).catch(
          () => [] as ListedSkill[],
        ),
      ]);
      if (!this.loads.isLatest(seq)) return;
      this.skills = survey;
      this.userDefined = userDefinedSkills(list, this.scope);
    } catch (err) {
      if (!this.loads.isLatest(seq)) return;
      this.skills = [];
      this.userDefined = [];
      this.error = errorText(err);
    } finally {
      if (this.loads.isLatest(seq)) {
        this.loading = false;
        this.render();
      }
    }
  }

  private async toggle(skill: BuiltinSkill, enabled: boolean): Promise<void> {
    if (this.toggling.has(skill.name)) return;
    if (skillSwitch(skill, this.scope).locked && this.scope === 'workspace') return;
    if (this.scope === 'workspace' && !this.workspace) return;
    this.toggling.add(skill.name);
    this.error = '';
    this.render();
    try {
      await agentApi.setSkillEnabled(this.workspace ?? '', skill.name, enabled, this.scope, this.target);
      this.skills = (await agentApi.surveySkills(this.workspace ?? '', this.target)) as BuiltinSkill[];
      this.options.onChanged();
    } catch (err) {
      this.error = errorText(err);
    } finally {
      this.toggling.delete(skill.name);
      this.render();
    }
  }

  private render(): void {
    if (this.store.disposed) return;
    const ws = this.scope === 'workspace';
    this.wsTab.textContent = translate('scope.workspace');
    this.globalTab.textContent = translate('scope.global');
    this.wsTab.setAttribute('aria-selected', String(ws));
    this.globalTab.setAttribute('aria-selected', String(!ws));
    this.wsTab.disabled = !this.workspace;
    if (ws && !this.workspace) {
      this.body.replaceChildren(h('p', { class: 'side-state' }, translate('skills.noWorkspace')));
      return;
    }
    if (this.skills.length === 0 && this.userDefined.length === 0) {
      if (this.loading) {
        this.body.replaceChildren(h('p', { class: 'side-state', 'aria-busy': 'true' }, translate('skills.loading')));
      } else if (this.error) {
        const retry = h('button', { class: 'btn btn--sm', type: 'button' }, translate('skills.retry'));
        retry.addEventListener('click', () => void this.refresh());
        this.body.replaceChildren(h('div', { class: 'notice notice--error', role: 'alert' }, this.error), retry);
      } else {
        this.body.replaceChildren(h('p', { class: 'side-state' }, translate('skills.empty')));
      }
      return;
    }
    const out: HTMLElement[] = [];
    if (this.skills.length) out.push(h('p', { class: 'side-hint' }, translate(ws ? 'skills.intro' : 'skills.introGlobal')));
    for (const skill of this.skills) {
      const state = skillSwitch(skill, this.scope);
      const locked = ws && state.locked;
      const sw = h('input', { class: 'switch', type: 'checkbox', role: 'switch', 'aria-label': skill.label, 'data-skill': skill.name });
      sw.checked = state.on;
      sw.disabled = locked || this.toggling.has(skill.name);
      sw.addEventListener('change', () => void this.toggle(skill, sw.checked));
      const icon = h('span', { class: 'server-icon' });
      icon.innerHTML = icons.sparkle(18);
      out.push(h('div', { class: 'server-row', 'data-name': skill.name },
        icon,
        h('div', { class: 'server-text' },
          h('div', { class: 'server-title' }, h('span', { class: 'server-label', title: skill.label }, skill.label),
            locked ? h('span', { class: 'badge' }, translate('skills.inherited')) : null),
          h('div', { class: 'server-desc', title: skill.description }, skill.description)),
        sw));
    }
    if (this.userDefined.length) {
      out.push(h('h4', { class: 'side-heading' }, translate('skills.userDefined')));
      for (const s of this.userDefined) {
        const icon = h('span', { class: 'server-icon' });
        icon.innerHTML = icons.fileText(18);
        out.push(h('div', { class: 'server-row', 'data-name': s.id }, icon,
          h('div', { class: 'server-text' }, h('div', { class: 'server-title' }, h('span', { class: 'server-label', title: s.name }, s.name)),
            s.description ? h('div', { class: 'server-desc', title: s.description }, s.description) : null)));
      }
    }
    if (this.error) out.push(h('div', { class: 'notice notice--error', role: 'alert' }, this.error));
    this.body.replaceChildren(...out);
  }

  dispose(): void {
    this.store.dispose();
    this.element.remove();
  }
}
