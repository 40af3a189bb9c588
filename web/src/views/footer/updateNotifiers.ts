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

type TextRoot = 'update' | 'agentUpdate';

// What the two notices share: a hidden button shown while a newer version is
// known, relabelled on a language change; a click confirms, then installs.
abstract class VersionNotifier {
  protected pending: string | null = null;
  private applying = false;
  protected disposed = false;
  private started = false;
  protected readonly store = new Disposables();

  constructor(
    protected readonly button: HTMLButtonElement,
    private readonly root: TextRoot,
    private readonly icon: () => string,
  ) {
    button.hidden = true;
    button.classList.add('update-btn');
    this.label();
    const onClick = () => void this.onClick();
    button.addEventListener('click', onClick);
    this.store.add(() => button.removeEventListener('click', onClick));
  }

  /** The newer version, or null when there is none (errors are thrown). */
  protected abstract newerVersion(): Promise<string | null>;
  /** Installs the pending version; false when the user stopped it first. */
  protected abstract install(): Promise<boolean>;
  /** Called after a successful install. */
  protected async installed(): Promise<void> {}

  protected schedule(firstMs: number, everyMs?: number): void {
    if (this.started || this.disposed) return;
    this.started = true;
    this.store.add(onLanguageChange(() => {
      if (!this.applying) this.label();
    }));
    const first = setTimeout(() => void this.check(), firstMs);
    this.store.add(() => clearTimeout(first));
    if (everyMs !== undefined) {
      const every = setInterval(() => void this.check(), everyMs);
      this.store.add(() => clearInterval(every));
    }
  }

  private label(): void {
    setLabel(this.button, this.icon(), translate(`${this.root}.button`));
    this.button.title = translate(`${this.root}.available`);
  }

  async check(): Promise<void> {
    if (this.disposed || this.applying) return;
    let version: string | null;
    try {
      version = await this.newerVersion();
    } catch {
      return; // background check: nothing changes
    }
    if (this.disposed || this.applying) return;
    this.pending = typeof version === 'string' && version !== '' ? version : null;
    this.button.hidden = this.pending === null;
  }

  private async onClick(): Promise<void> {
    if (this.applying || !this.pending) return;
    this.applying = true;
    this.button.disabled = true;
    try {
      const yes = await confirmDialog({
        title: translate(`${this.root}.title`),
        message: translate(`${this.root}.confirm`, { version: this.pending }),
        hint: translate(`${this.root}.confirmHint`),
        confirmLabel: translate(`${this.root}.install`),
        cancelLabel: translate(`${this.root}.cancel`),
      });
      if (!yes || this.disposed) return;
      try {
        if (await this.install()) await this.installed();
      } catch (err) {
        await alertDialog({
          title: translate(`${this.root}.failedTitle`),
          message: translate(`${this.root}.failed`, { error: errorText(err) }),
          okLabel: translate(`${this.root}.cancel`),
        });
      }
    } finally {
      this.applying = false;
      this.button.disabled = false;
      if (!this.disposed) this.label();
    }
  }

  protected showBusy(): void {
    setLabel(this.button, '', translate(`${this.root}.downloading`), true);
  }

  dispose(): void {
    this.disposed = true;
    this.store.dispose();
  }
}

export class UpdateNotifier extends VersionNotifier {
  constructor(
    button: HTMLButtonElement,
    private readonly options: UpdateNotifierOptions = {},
  ) {
    super(button, 'update', () => icons.download(14));
  }

  start(): void {
    this.schedule(this.options.firstCheckMs ?? UPDATE_FIRST_CHECK_MS, this.options.intervalMs ?? UPDATE_INTERVAL_MS);
  }

  protected async newerVersion(): Promise<string | null> {
    return updaterApi.check();
  }

  protected async install(): Promise<boolean> {
    if (this.options.beforeInstall && !(await this.options.beforeInstall())) return false;
    this.showBusy();
    await updaterApi.install();
    return true;
  }
}

export class AgentUpdateNotifier extends VersionNotifier {
  constructor(
    button: HTMLButtonElement,
    private readonly options: { firstCheckMs?: number } = {},
  ) {
    super(button, 'agentUpdate', () => icons.wrench(14));
  }

  start(): void {
    this.schedule(this.options.firstCheckMs ?? UPDATE_FIRST_CHECK_MS);
  }

  // A failed availability check hides the button (the CLI may be gone).
  protected async newerVersion(): Promise<string | null> {
    let answer: unknown;
    try {
      answer = await agentApi.updateAvailability();
    } catch {
      answer = null;
    }
    const a = (answer && typeof answer === 'object' ? answer : {}) as { available?: unknown; version?: unknown; disabled?: unknown };
    // The native side answers `available: true` with the offered version beside it.
    const offered = typeof a.available === 'string' ? a.available : a.available === true && typeof a.version === 'string' ? a.version : '';
    return offered !== '' && a.disabled !== true ? offered : null;
  }

  protected async install(): Promise<boolean> {
    this.showBusy();
    await agentApi.updateKiroCli();
    return true;
  }

  protected override async installed(): Promise<void> {
    this.pending = null;
    this.button.hidden = true;
    await alertDialog({
      title: translate('agentUpdate.doneTitle'),
      message: translate('agentUpdate.done'),
      okLabel: translate('agentUpdate.cancel'),
    });
  }
}
