// The screens start-up shows: sign-in, the application shell and the boot
// error screen.

import { AppShell } from './shell/appShell';
import { registerScreens, type Screens } from './boot';
import { BootErrorScreen } from '../views/bootError';
import { LoginScreen } from '../views/login/loginScreen';

export const screens: Screens = {
  createShell(root, session, actions) {
    const shell = new AppShell(root, session, { onSignOut: () => actions.signOut() });
    return { start: () => shell.start(), dispose: () => shell.dispose() };
  },
  showSignIn(root, onSignedIn, notice) {
    new LoginScreen(root, onSignedIn, { notice }).init();
  },
  showBootError(root, error, actions) {
    new BootErrorScreen(root, error, { signOut: () => actions.signOut() });
  },
};

export function installScreens(): void {
  registerScreens(screens);
}
