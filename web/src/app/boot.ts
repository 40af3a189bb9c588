// Start-up: decide between the sign-in screen and the application shell.
// The screens themselves plug in through registerScreens(); until one is
// registered the boot screen stays up and says where start-up got to.

import { errorText } from '../base/ipc';
import { removeSessionKey } from '../base/storage';
import { sessionApi } from '../models/commands';
import { SESSION_KEYS } from '../models/preferences';
import { signedOutSession, type SessionRecord, type SignInNotice } from '../models/session';
import { zoom } from '../models/zoom';
import { BootScreen } from '../views/bootScreen';
import { installDragRegions } from '../views/dragRegions';
import { installLinkInterceptor } from '../views/linkInterceptor';
import { installTerminalShortcut } from '../views/terminal/terminalShortcut';

export interface ShellHandle {
  /** Builds the first screen; a rejection shows the boot error screen. */
  start(): Promise<void>;
  dispose(): void | Promise<void>;
}

export interface BootActions {
  signOut(): Promise<void>;
}

export interface Screens {
  createShell(root: HTMLElement, session: SessionRecord, actions: BootActions): ShellHandle;
  showSignIn(root: HTMLElement, onSignedIn: (session: SessionRecord) => void, notice?: SignInNotice): void;
  showBootError(root: HTMLElement, error: unknown, actions: BootActions): void;
}

export type BootState = 'booting' | 'signed-out' | 'shell' | 'boot-error';

/** Screens for a build without sign-in and shell: the boot screen shows the state. */
function placeholderScreens(bootScreen: () => BootScreen): Screens {
  const mark = (state: BootState) => bootScreen().element.setAttribute('data-state', state);
  return {
    createShell: () => ({
      start: async () => mark('shell'),
      dispose: () => undefined,
    }),
    showSignIn: () => mark('signed-out'),
    showBootError: (_root, error) => {
      console.error('shell failed to start:', errorText(error));
      mark('boot-error');
    },
  };
}

let registered: Partial<Screens> = {};

export function registerScreens(screens: Partial<Screens>): void {
  registered = { ...registered, ...screens };
}

export class Boot implements BootActions {
  private current: ShellHandle | null = null;
  private bootScreen: BootScreen | null = null;
  private screens: Screens;
  private readonly loading: Promise<Partial<Screens>> | null;
  private readonly cleanups: (() => void)[] = [];

  /**
   * `screens` may still be loading (the page's entry loads them as a module of
   * their own): start-up then asks for the session meanwhile.
   */
  constructor(private readonly root: HTMLElement, screens: Partial<Screens> | Promise<Partial<Screens>> = registered) {
    const placeholders = placeholderScreens(() => this.ensureBootScreen());
    this.loading = screens instanceof Promise ? screens : null;
    this.screens = { ...placeholders, ...(screens instanceof Promise ? {} : screens) };
  }

  private ensureBootScreen(): BootScreen {
    if (!this.bootScreen || !this.bootScreen.element.isConnected) {
      this.bootScreen?.dispose();
      this.bootScreen = new BootScreen(this.root);
    }
    return this.bootScreen;
  }

  async run(): Promise<void> {
    this.cleanups.push(installLinkInterceptor(document), installDragRegions(document));
    zoom.init();
    this.cleanups.push(zoom.installShortcuts(window));
    this.cleanups.push(installTerminalShortcut(window));
    this.ensureBootScreen().element.setAttribute('data-state', 'booting');

    // Not fatal: without a readable session the user simply signs in.
    const asked = sessionApi.get().catch((): SessionRecord => signedOutSession());
    if (this.loading) {
      try {
        this.screens = { ...this.screens, ...(await this.loading) };
      } catch (err) {
        this.screens.showBootError(this.root, err, this);
        return;
      }
    }
    const session = await asked;
    if (session.authenticated) await this.startShell(session);
    else this.showSignIn(session.savedSignInUnreadable ? { savedSignInUnreadable: true } : undefined);
  }

  private showSignIn(notice?: SignInNotice): void {
    this.screens.showSignIn(
      this.root,
      (session) => {
        void this.startShell(session);
      },
      notice,
    );
  }

  private async startShell(session: SessionRecord): Promise<void> {
    const shell = this.screens.createShell(this.root, session, this);
    this.current = shell;
    try {
      await shell.start();
      removeSessionKey(SESSION_KEYS.bootReturnedHome);
    } catch (err) {
      // A shell that could not start is let go of at once: its timers and
      // listeners would otherwise run on behind the error screen.
      if (this.current === shell) this.current = null;
      try {
        await shell.dispose();
      } catch {
        // see signOut
      }
      this.screens.showBootError(this.root, err, this);
    }
  }

  async signOut(): Promise<void> {
    await sessionApi.logout().catch(() => undefined);
    const shell = this.current;
    this.current = null;
    try {
      await shell?.dispose();
    } catch {
      // The shell is being thrown away; a failing clean-up changes nothing.
    }
    this.showSignIn();
  }

  /** Tears down what start-up installed (tests and hot reload). */
  dispose(): void {
    for (const cleanup of this.cleanups.splice(0)) cleanup();
    this.bootScreen?.dispose();
    this.bootScreen = null;
  }
}
