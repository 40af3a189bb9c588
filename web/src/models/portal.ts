// The account portal's address: the one the native side signs in at (its
// setting may point elsewhere than the build's), so that "My account" and
// "Forgot password" open the portal the account lives on.

import { sessionApi } from './commands';
import { NativeAddress } from './nativeAddress';
import { PORTAL_URL } from './settings';

class PortalAddress extends NativeAddress {
  constructor() {
    super(PORTAL_URL, () => sessionApi.portalUrl(), ['https:', 'http:']);
  }

  /** The portal's password-reset page. */
  passwordResetUrl(): string {
    return `${this.current()}/forgot-password`;
  }
}

export const portal = new PortalAddress();
