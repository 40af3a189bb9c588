// The page's only road to the native side: the bridge the shell's page-world
// script holds (see facilities.ts for its shape).

import { IPC_GLOBAL, IPC_TAKE_EVENT, type FacilityCalls, type FacilityName, type IpcBridge } from './facilities';

export type Unlisten = () => void;

// The shell hands its bridge to the first that asks, once. This module asks
// as it loads, before the application makes any frame: the bridge then lives
// in this closure alone, never on `window`, where a script of another
// document on our origin could take it.
function takeBridge(): IpcBridge | null {
  if (typeof document === 'undefined') return null;
  const box: { bridge: IpcBridge | null } = { bridge: null };
  const give = (b: IpcBridge) => {
    box.bridge = b;
  };
  document.dispatchEvent(new CustomEvent(IPC_TAKE_EVENT, { detail: give }));
  return box.bridge;
}

const taken = takeBridge();

/** The bridge this document took, for scripts of this document that drive it (the end-to-end tests). */
export function takenBridge(): IpcBridge | null {
  return taken;
}

// Unit tests put a stand-in under IPC_GLOBAL; a build for the window has no such road.
function testBridge(): IpcBridge | undefined {
  if (import.meta.env.MODE !== 'test') return undefined;
  return (globalThis as Record<string, unknown>)[IPC_GLOBAL] as IpcBridge | undefined;
}

function bridge(): IpcBridge {
  const found = taken ?? testBridge();
  if (!found || typeof found.invoke !== 'function' || typeof found.listen !== 'function') {
    // Outside the desktop shell (a plain browser, a test without a stub) every
    // call fails the same way a native error would: with a text.
    throw 'native bridge unavailable';
  }
  return found;
}

/** Calls a native command; rejects with the native error text. */
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return bridge().invoke(command, args) as Promise<T>;
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Calls one of the shell's own facilities. */
export function facility<N extends FacilityName>(
  name: N,
  args: FacilityCalls[N]['args'],
): Promise<FacilityCalls[N]['result']> {
  return invoke<FacilityCalls[N]['result']>(name, args as Record<string, unknown>);
}

/**
 * Subscribes to a native event. Resolves to the unsubscribe function, so the
 * callers' shape does not change should subscribing ever become asynchronous.
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  try {
    const off = bridge().listen(event, handler as (payload: unknown) => void);
    let done = false;
    return Promise.resolve(() => {
      if (done) return;
      done = true;
      off();
    });
  } catch (err) {
    return Promise.reject(err);
  }
}

/**
 * Native errors arrive as texts, but a thrown Error or anything else can reach
 * the same catch: turn it into the text we show or test for markers.
 */
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && typeof (err as { message?: unknown }).message === 'string') {
    return (err as { message: string }).message;
  }
  return String(err);
}
