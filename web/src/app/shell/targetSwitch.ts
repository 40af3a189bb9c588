// Switches the native session's target one switch at a time. A switch that
// was overtaken, cancelled or timed out leaves the front end unsure where the
// native side ended up, so it asks the native side and records that.

import { withTimeout } from '../../base/async';
import { sessionApi } from '../../models/commands';
import { translate } from '../../models/i18n';
import type { SessionRecord } from '../../models/session';
import { isTarget, sameTarget, type Target } from '../../models/targets';

export const TARGET_SWITCH_TIMEOUT_MS = 20_000;
/** How long a timed-out switch may still run before its answer stops mattering. */
export const LATE_ANSWER_WAIT_MS = 150_000;

export const SUPERSEDED = 'superseded';

/** A switch that ran out of time; its text is read when shown, in the language of that moment. */
export const TIMED_OUT: { readonly message: string } = Object.freeze({
  get message() {
    return translate('target.timedOut');
  },
});

export interface TargetSwitcherOptions {
  /** The number of the latest view switch. */
  latest: () => number;
  timeoutMs?: number;
  lateWaitMs?: number;
  /** Told each time the recorded target changes. */
  onDidChange?: (current: Target | null) => void;
}

export class TargetSwitcher {
  private recorded: Target | null;
  private chain: Promise<void> = Promise.resolve();
  private disposed = false;

  constructor(initial: Target, private readonly options: TargetSwitcherOptions) {
    this.recorded = initial;
  }

  /** The target the native session is on, as last confirmed; null when unknown. */
  get current(): Target | null {
    return this.recorded;
  }

  private set current(target: Target | null) {
    this.recorded = target;
    this.options.onDidChange?.(target);
  }

  /** Whether showing a tab on this target needs a switch first. */
  needsSwitch(target: Target): boolean {
    return this.current === null || !sameTarget(this.current, target);
  }

  /** Settles when every switch begun so far has settled (tests, shutdown). */
  idle(): Promise<void> {
    return this.chain;
  }

  /** Asks the native side which target it holds; unknown when it cannot say. */
  async reread(): Promise<void> {
    try {
      const t = await sessionApi.currentTarget();
      if (!this.disposed) this.current = isTarget(t) ? t : null;
    } catch {
      if (!this.disposed) this.current = null;
    }
  }

  switchTo(target: Target, seq: number): Promise<SessionRecord> {
    const previous = this.chain;
    let release!: () => void;
    this.chain = new Promise<void>((r) => (release = r));
    return (async () => {
      await previous;
      if (seq !== this.options.latest()) {
        release();
        throw SUPERSEDED;
      }
      const call = sessionApi.useTarget(target);
      let timedOut = false;
      try {
        const session = await withTimeout(call, this.options.timeoutMs ?? TARGET_SWITCH_TIMEOUT_MS, () => {
          timedOut = true;
          return TIMED_OUT;
        });
        if (seq === this.options.latest() && isTarget(session?.target)) {
          this.current = session.target;
          release();
        } else {
          // Cancelled or overtaken while it ran: the native side moved anyway.
          void this.reread().finally(release);
        }
        return session;
      } catch (err) {
        if (timedOut) {
          // The call still runs natively; once it has answered (or stopped
          // mattering) ask where the native session is, before the next switch.
          void withTimeout(call, this.options.lateWaitMs ?? LATE_ANSWER_WAIT_MS)
            .catch(() => undefined)
            .then(() => this.reread())
            .finally(release);
        } else {
          // A refused switch leaves the native session where it was.
          release();
        }
        throw err;
      }
    })();
  }

  /**
   * Asks again, in line with the switches, after something other than a
   * switch may have moved the native session (the account refresh does).
   */
  recheck(): Promise<void> {
    const previous = this.chain;
    let release!: () => void;
    this.chain = new Promise<void>((r) => (release = r));
    return previous.then(() => this.reread()).finally(release);
  }

  /**
   * A switch the user waits on in place (an SSH connect from Home): no time
   * limit and no view-switch number, but in line with the other switches.
   */
  switchUnbounded(target: Target): Promise<SessionRecord> {
    const previous = this.chain;
    let release!: () => void;
    this.chain = new Promise<void>((r) => (release = r));
    return (async () => {
      await previous;
      try {
        const session = await sessionApi.useTarget(target);
        if (!this.disposed && isTarget(session?.target)) this.current = session.target;
        return session;
      } finally {
        release();
      }
    })();
  }

  dispose(): void {
    this.disposed = true;
  }
}
