// What replaces the shell when it cannot start: the error, and recovery
// buttons that escalate when going back to Home did not help.

import { Disposables } from '../base/disposables';
import { h } from '../base/dom';
import { errorText } from '../base/ipc';
import { loadSessionString, removeSessionKey, saveSessionString } from '../base/storage';
import { onLanguageChange, translate } from '../models/i18n';
import { resetAllPreferences, resetWorkspaceState, SESSION_KEYS } from '../models/preferences';
import { returnHomeAtNextStart } from '../models/tabs';
import { icons } from './icons';

export interface BootErrorActions {
  signOut(): Promise<void> | void;
  /** Reloads the page (tests replace it). */
  reload?: () => void;
}

/** The error as shown under the message: never markup, possibly empty. */
export function bootErrorDetail(error: unknown): string {
  if (error === null || error === undefined) return '';
  if (error instanceof Error) return error.message || error.name;
  if (typeof error === 'string') return error;
  try {
    const json = JSON.stringify(error);
    if (json !== undefined && json !== '{}') return json;
  } catch {
    // fall through to the plain conversion
  }
  return errorText(error);
}

export class BootErrorScreen {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private readonly repeat: boolean;
  private readonly detail: string;

  constructor(
    root: HTMLElement,
    error: unknown,
    private readonly actions: BootErrorActions,
  ) {
    console.error('shell failed to start:', error);
    this.repeat = loadSessionString(SESSION_KEYS.bootReturnedHome) === '1';
    this.detail = bootErrorDetail(error);
    this.element = h('div', { class: 'boot-error', 'data-drag-region': '' });
    root.replaceChildren(this.element);
    this.render();
    this.store.add(onLanguageChange(() => this.render()));
    this.store.add(() => this.element.remove());
  }

  get isRepeat(): boolean {
    return this.repeat;
  }

  private reload(): void {
    (this.actions.reload ?? (() => window.location.reload()))();
  }

  private button(label: string, cls: string, action: () => void): HTMLButtonElement {
    const b = h('button', { class: `btn ${cls}`, type: 'button' }, label);
    b.addEventListener('click', action);
    return b;
  }

  private render(): void {
    const glyph = h('div', { class: 'boot-error-icon' });
    glyph.innerHTML = icons.power(28);
    const buttons: HTMLButtonElement[] = [];
    const signOut = this.button(translate('login.signOut'), '', () => {
      removeSessionKey(SESSION_KEYS.bootReturnedHome);
      this.dispose();
      void this.actions.signOut();
    });
    if (this.repeat) {
      buttons.push(
        this.button(translate('shell.resetAllAction'), 'btn--primary', () => {
          removeSessionKey(SESSION_KEYS.bootReturnedHome);
          resetAllPreferences();
          this.reload();
        }),
        signOut,
      );
    } else {
      buttons.push(
        this.button(translate('shell.bootClose'), 'btn--primary', () => {
          returnHomeAtNextStart();
          saveSessionString(SESSION_KEYS.bootReturnedHome, '1');
          this.reload();
        }),
        signOut,
        this.button(translate('shell.resetStateAction'), 'btn--danger', () => {
          removeSessionKey(SESSION_KEYS.bootReturnedHome);
          resetWorkspaceState();
          this.reload();
        }),
      );
    }
    const body = h(
      'div',
      { class: 'state boot-error-body', role: 'alert' },
      glyph,
      h('div', { class: 'state-title' }, translate(this.repeat ? 'shell.bootErrorRepeat' : 'shell.bootErrorTitle')),
    );
    if (!this.repeat) body.append(h('div', { class: 'state-text' }, translate('shell.bootError')));
    if (this.detail !== '') body.append(h('pre', { class: 'state-detail' }, this.detail));
    body.append(h('div', { class: 'state-actions' }, ...buttons));
    this.element.replaceChildren(body);
    buttons[0]?.focus();
  }

  dispose(): void {
    this.store.dispose();
  }
}
