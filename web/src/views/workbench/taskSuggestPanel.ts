// Task suggestions for a workspace: asked of the agent, kept per workspace,
// shown as cards; a picked card seeds the agent panel's composer.

import { withTimeout } from '../../base/async';
import { h } from '../../base/dom';
import { errorText } from '../../base/ipc';
import { agentApi } from '../../models/commands';
import { translate } from '../../models/i18n';
import {
  normalizeSuggestions,
  setTaskSuggestOpen,
  setTaskSuggestions,
  taskSuggestEntry,
  type TaskSuggestion,
} from '../../models/taskSuggestions';
import { workspaceKey, type Target } from '../../models/targets';
import { icons } from '../icons';

export const TASK_SUGGEST_LIMIT_MS = 90_000;

export interface TaskSuggestHooks {
  onPick: (prompt: string) => void;
  onOpenChange: (open: boolean) => void;
}

export class TaskSuggestPanel {
  private seq = 0;
  private cache: TaskSuggestion[] | null = null;
  private openFlag = false;
  private readonly key: string;
  private state: { kind: 'loading' } | { kind: 'error'; error: string } | { kind: 'list' } = { kind: 'list' };

  constructor(
    private readonly host: HTMLElement,
    private readonly workspace: string,
    private readonly target: Target,
    private readonly hooks: TaskSuggestHooks,
  ) {
    this.key = workspaceKey(target, workspace);
    host.hidden = true;
  }

  get isOpen(): boolean {
    return this.openFlag;
  }

  restore(): void {
    const entry = taskSuggestEntry(this.key);
    this.cache = entry.suggestions;
    if (entry.open) this.show();
  }

  show(): void {
    this.openFlag = true;
    this.host.hidden = false;
    setTaskSuggestOpen(this.key, true);
    this.hooks.onOpenChange(true);
    if (this.cache) {
      this.state = { kind: 'list' };
      this.render();
    } else {
      void this.fetch();
    }
  }

  async fetch(): Promise<void> {
    const seq = ++this.seq;
    this.state = { kind: 'loading' };
    this.render();
    let result: unknown;
    try {
      result = await withTimeout(agentApi.suggestTasks(this.workspace, translate('taskSuggest.prompt'), this.target), TASK_SUGGEST_LIMIT_MS, () => 'timed out');
    } catch (err) {
      if (seq !== this.seq || !this.openFlag) return;
      this.state = { kind: 'error', error: errorText(err) };
      this.render();
      return;
    }
    // Overtaken by a newer request, or the panel closed meanwhile.
    if (seq !== this.seq || !this.openFlag) return;
    const list = normalizeSuggestions(result);
    this.cache = list;
    setTaskSuggestions(this.key, list);
    this.state = { kind: 'list' };
    this.render();
  }

  close(): void {
    this.seq++;
    const was = this.openFlag;
    this.openFlag = false;
    this.host.hidden = true;
    this.host.replaceChildren();
    if (was) setTaskSuggestOpen(this.key, false);
    this.hooks.onOpenChange(false);
  }

  render(): void {
    if (!this.openFlag) return;
    const sparkle = h('span', { class: 'ts-icon' });
    sparkle.innerHTML = icons.sparkle(18);
    const closeBtn = h('button', { class: 'icon-btn ts-close', type: 'button', title: translate('taskSuggest.close'), 'aria-label': translate('taskSuggest.close') });
    closeBtn.innerHTML = icons.x(16);
    closeBtn.addEventListener('click', () => this.close());
    const head = h(
      'div',
      { class: 'ts-head' },
      sparkle,
      h('div', { class: 'ts-titles' }, h('div', { class: 'ts-title' }, translate('taskSuggest.title')), h('div', { class: 'ts-subtitle' }, translate('taskSuggest.subtitle'))),
      closeBtn,
    );
    const body = h('div', { class: 'ts-body' });
    const retry = (key: 'taskSuggest.retry' | 'taskSuggest.rerun') => {
      const b = h('button', { class: 'btn', type: 'button' }, translate(key));
      b.addEventListener('click', () => void this.fetch());
      return b;
    };
    if (this.state.kind === 'loading') {
      body.append(h('div', { class: 'ts-state' }, h('span', { class: 'spinner' }), translate('taskSuggest.loading')));
    } else if (this.state.kind === 'error') {
      body.append(h('div', { class: 'notice notice--error' }, translate('taskSuggest.error', { error: this.state.error })), retry('taskSuggest.retry'));
    } else if (!this.cache || this.cache.length === 0) {
      body.append(h('div', { class: 'ts-state' }, translate('taskSuggest.empty')), retry('taskSuggest.retry'));
    } else {
      const cards = h('div', { class: 'ts-cards' });
      for (const s of this.cache) {
        const card = h(
          'button',
          { class: 'ts-card', type: 'button', title: s.prompt },
          h('span', { class: 'ts-card-title' }, s.title),
          h('span', { class: 'ts-card-prompt' }, s.prompt),
          h('span', { class: 'ts-card-start' }, translate('taskSuggest.start')),
        );
        card.addEventListener('click', () => {
          this.close();
          this.hooks.onPick(s.prompt);
        });
        cards.append(card);
      }
      body.append(cards, retry('taskSuggest.rerun'));
    }
    this.host.replaceChildren(h('div', { class: 'ts-panel' }, head, body));
  }
}
