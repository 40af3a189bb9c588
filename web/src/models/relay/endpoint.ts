// The relay endpoint: the build's own, unless the native side was pointed at
// another (a development relay). The native side also writes that origin
// into the page's content-security policy, so asking it keeps both in step.

import { relayCommands } from '../commands';
import { RELAY_URL } from '../settings';

function isRelayUrl(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  try {
    const url = new URL(value);
    return url.protocol === 'wss:' && url.search === '' && url.hash === '';
  } catch {
    return false;
  }
}

class RelayEndpoint {
  private value = RELAY_URL;
  private loading: Promise<string> | null = null;

  current(): string {
    return this.value;
  }

  /** Asks once per run; an older native side without the command keeps the built-in value. */
  load(): Promise<string> {
    this.loading ??= relayCommands.endpoint().then(
      (url) => {
        if (isRelayUrl(url)) this.value = url.replace(/\/$/, '');
        return this.value;
      },
      () => this.value,
    );
    return this.loading;
  }

  resetForTests(): void {
    this.value = RELAY_URL;
    this.loading = null;
  }
}

export const relayEndpoint = new RelayEndpoint();
