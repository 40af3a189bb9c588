// The account portal's address: the one the native side signs in at (its
// setting may point elsewhere than the build's), so that "My account" and
// "Forgot password" open the portal the account lives on.

import { sessionApi } from './commands';
import { PORTAL_URL } from './settings';

function isPortalUrl(value: unknown): value is string {
  if (typeof value !== 'string') return false;
  try {
    const url = new URL(value);
    return (url.protocol === 'https:' || url.protocol === 'http:') && url.search === '' && url.hash === '';
  } catch {
    return false;
  }
}

class PortalAddress {
  private value = PORTAL_URL;
  private loading: Promise<string> | null = null;

  current(): string {
    return this.value;
  }

  /** Asks once per run; without an answer the build's address stays. */
  load(): Promise<string> {
    this.loading ??= sessionApi.portalUrl().then(
      (url) => {
        if (isPortalUrl(url)) this.value = url.replace(/\/+$/, '');
        return this.value;
      },
      () => this.value,
    );
    return this.loading;
  }

  /** The portal's password-reset page. */
  passwordResetUrl(): string {
    return `${this.value}/forgot-password`;
  }

  resetForTests(): void {
    this.value = PORTAL_URL;
    this.loading = null;
  }
}

export const portal = new PortalAddress();
