import { LOCAL_TARGET, type Target } from './targets';

/** The front end's view of the native session. */
export interface SessionRecord {
  authenticated: boolean;
  email: string;
  target: Target;
  workspace: string;
  /** get_session only: a saved sign-in was there and could not be read. */
  savedSignInUnreadable?: boolean;
}

/** What the sign-in screen tells on arrival. */
export interface SignInNotice {
  savedSignInUnreadable?: boolean;
}

/** What start-up continues with when the session cannot be read. */
export function signedOutSession(): SessionRecord {
  return { authenticated: false, email: '', target: { ...LOCAL_TARGET }, workspace: '' };
}
