// The steps area of a running sign-in: three steps moved by the native
// progress lines, and the raw lines under a collapsed "details" block.

import { h } from '../../base/dom';
import { translate } from '../../models/i18n';
import { advanceSteps, initialSteps, LOGIN_STEPS, type StepState } from '../../models/loginSteps';
import { icons } from '../icons';

export class LoginProgress {
  readonly element: HTMLDivElement;
  private states: StepState[] = initialSteps();
  private readonly lines: string[] = [];
  private labels: string[];

  constructor() {
    // Labels are taken once, when the tracker is created.
    this.labels = LOGIN_STEPS.map((s) => translate(s.label));
    this.element = h('div', { class: 'login-steps' });
    this.render();
  }

  get stepStates(): readonly StepState[] {
    return this.states;
  }

  consume(line: string): void {
    const text = typeof line === 'string' ? line.trim() : '';
    if (text === '') return;
    this.lines.push(text);
    this.states = advanceSteps(this.states, text);
    this.render();
  }

  markAllDone(): void {
    this.states = this.states.map(() => 'done');
    this.render();
  }

  private render(): void {
    const wasOpen = this.element.querySelector('details')?.open ?? false;
    const list = h('ol', { class: 'login-steps-list' });
    LOGIN_STEPS.forEach((step, i) => {
      const state = this.states[i]!;
      const mark = h('span', { class: 'login-step-mark' });
      if (state === 'done') mark.innerHTML = icons.check(14);
      else if (state === 'active') mark.append(h('span', { class: 'spinner spinner--sm' }));
      else mark.append(h('span', { class: 'login-step-dot' }));
      list.append(
        h(
          'li',
          { class: `login-step is-${state}`, 'data-step': step.key, 'aria-current': state === 'active' ? 'step' : null },
          mark,
          h('span', { class: 'login-step-label' }, this.labels[i]!),
        ),
      );
    });
    const parts: Node[] = [list];
    if (this.lines.length > 0) {
      const details = h('details', { class: 'login-step-logs' }, h('summary', {}, translate('login.stepLogs')));
      details.open = wasOpen;
      details.append(h('pre', { class: 'login-step-lines' }, this.lines.join('\n')));
      parts.push(details);
    }
    this.element.replaceChildren(...parts);
  }
}
