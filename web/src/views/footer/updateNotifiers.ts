// The two update notices of the top bars: the application's own update and
// the agent CLI's. Each owns a button that stays hidden until a newer
// version is known; a click asks, then installs.

import { Disposables } from '../../base/disposables';
import { errorText } from '../../base/ipc';
import { agentApi, updaterApi } from '../../models/commands';
import { onLanguageChange, translate } from '../../models/i18n';
import { alertDialog, confirmDialog } from '../dialogs';
import { icons } from '../icons';

export const UPDATE_FIRST_CHECK_MS = 5_000;
export const UPDATE_INTERVAL_MS = 60 * 60 * 1000;

export interface UpdateNotifierOptions {
  firstCheckMs?: number;
  intervalMs?: number;
  /**
   * Runs after the user confirmed and before anything is downloaded; false
   * stops the installation (the shell saves or asks about unsaved files here).
   */
  beforeInstall?: () => Promise<boolean>;
}

function setLabel(button: HTMLButtonElement, icon: string, label: string, busy = false): void {
  button.replaceChildren();
  const glyph = document.createElement('span');
  glyph.className = busy ? 'spinner spinner--sm' : 'update-btn-icon';
  if (!busy) glyph.innerHTML = icon; // our own icon markup
  const text = document.createElement('span');
  text.textContent = label;
  button.append(glyph, text);
}

export class UpdateNotifier {
  private pending: string | null = null;
  private applying = false;
  private disposed = false;
  private started = false;
  private readonly store = new Disposables();

  constructor(
    private readonly button: HTMLButtonElement,
    private readonly options: UpdateNotifierOptions = {},
  ) {
    button.hidden = true;
    button.classList.add('update-btn');
    this.label();
    const onClick = () => void this.onClick();
    button.addEventListener('click', onClick);
    this.store.add(() => button.removeEventListener('click', onClick));
  }

  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.store.add(onLanguageChange(() => {
      if (!this.applying) this.label();
    }));
    const first = setTimeout(() => void this.check(), this.options.firstCheckMs ?? UPDATE_FIRST_CHECK_MS);
    const every = setInterval(() => void this.check(), this.options.intervalMs ?? UPDATE_INTERVAL_MS);
    this.store.add(() => clearTimeout(first));
    this.store.add(() => clearInterval(every));
  }

  private label(): void {
    setLabel(this.button, icons.download(14), translate('update.button'));
    this.button.title = translate('update.available');
  }

  async check(): Promise<void> {
    if (this.disposed || this.applying) return;
    let version: string | null;
    try {
      version = await updaterApi.check();
    } catch {
      return; // background check: nothing changes
    }
    if (this.disposed || this.applying) return;
    if (typeof version === 'string' && version !== '') {
      this.pending = version;
      this.button.hidden = false;
    } else {
      this.pending = null;
      this.button.hidden = true;
    }
  }

  private async onClick(): Promise<void> {
    if (this.applying || !this.pending) return;
    this.applying = true;
    this.button.disabled = true;
    try {
      const yes = await confirmDialog({
        title: translate('update.title'),
        message: translate('update.confirm', { version: this.pending }),
        hint: translate('update.confirmHint'),
        confirmLabel: translate('update.install'),
        cancelLabel: translate('update.cancel'),
      });
      if (!yes || this.disposed) return;
      if (this.options.beforeInstall && !(await this.options.beforeInstall())) return;
      setLabel(this.button, '', translate('update.downloading'), true);
      try {
        await updaterApi.install();
      } catch (err) {
        await alertDialog({
          title: translate('update.failedTitle'),
          message: translate('update.failed', { error: errorText(err) }),
          okLabel: translate('update.cancel'),
        });
      }
    } finally {
      this.applying = false;
      this.button.disabled = false;
      if (!this.disposed) this.label();
    }
  }

  dispose(): void {
    this.disposed = true;
    this.store.dispose();
  }
}

export class AgentUpdateNotifier {
  private pending: string | null = null;
  private applying = false;
  private disposed = false;
  private started = false;
  private readonly store = new Disposables();

  constructor(
    private readonly button: HTMLButtonElement,
    private readonly options: { firstCheckMs?: number } = {},
  ) {
    button.hidden = true;
    button.classList.add('update-btn');
    this.label();
    const onClick = () => void this.onClick();
    button.addEventListener('click', onClick);
    this.store.add(() => button.removeEventListener('click', onClick));
  }

  start(): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.store.add(onLanguageChange(() => {
      if (!this.applying) this.label();
    }));
    const first = setTimeout(() => void this.check(), this.options.firstCheckMs ?? UPDATE_FIRST_CHECK_MS);
    this.store.add(() => clearTimeout(first));
  }

  private label(): void {
    setLabel(this.button, icons.wrench(14), translate('agentUpdate.button'));
    this.button.title = translate('agentUpdate.available');
  }

  async check(): Promise<void> {
    if (this.disposed || this.applying) return;
    let answer: unknown;
    try {
      answer = await agentApi.updateAvailability();
    } catch {
      answer = null;
    }
    if (this.disposed) return;
    const a = (answer && typeof answer === 'object' ? answer : {}) as { available?: unknown; version?: unknown; disabled?: unknown };
    // The native side answers `available: true` with the offered version beside it.
    const offered = typeof a.available === 'string' ? a.available : a.available === true && typeof a.version === 'string' ? a.version : '';
    if (offered !== '' && a.disabled !== true) {
      this.pending = offered;
      this.button.hidden = false;
    } else {
      this.pending = null;
      this.button.hidden = true;
    }
  }

  private async onClick(): Promise<void> {
    if (this.applying || !this.pending) return;
    this.applying = true;
    this.button.disabled = true;
    try {
      const yes = await confirmDialog({
        title: translate('agentUpdate.title'),
        message: translate('agentUpdate.confirm', { version: this.pending }),
        hint: translate('agentUpdate.confirmHint'),
        confirmLabel: translate('agentUpdate.install'),
        cancelLabel: translate('agentUpdate.cancel'),
      });
      if (!yes || this.disposed) return;
      setLabel(this.button, '', translate('agentUpdate.downloading'), true);
      try {
        await agentApi.updateKiroCli();
        this.pending = null;
        this.button.hidden = true;
        await alertDialog({
          title: translate('agentUpdate.doneTitle'),
          message: translate('agentUpdate.done'),
          okLabel: translate('agentUpdate.cancel'),
        });
      } catch (err) {
        await alertDialog({
          title: translate('agentUpdate.failedTitle'),
          message: translate('agentUpdate.failed', { error: errorText(err) }),
          okLabel: translate('agentUpdate.cancel'),
        });
      }
    } finally {
      this.applying = false;
      this.button.disabled = false;
      if (!this.disposed) this.label();
    }
  }

  dispose(): void {
    this.disposed = true;
    this.store.dispose();
  }
}
