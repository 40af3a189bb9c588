import { LOCAL_TARGET, type Target } from './targets';

/** The front end's view of the native session. */
export interface SessionRecord {
  authenticated: boolean;
  email: string;
  target: Target;
  workspace: string;
}

/** What start-up continues with when the session cannot be read. */
export function signedOutSession(): SessionRecord {
  return { authenticated: false, email: '', target: { ...LOCAL_TARGET }, workspace: '' };
}
