// Fixed substrings the native side puts inside its error texts. The front end
// tests for them with a plain "contains" and shows its own words instead.

import { errorText } from '../base/ipc';
import { sshFailureOf, sshFailureText } from './fileErrors';
import type { TextKey } from './i18n';

export const MARKERS = {
  invalidCredentials: '__invalid_credentials__',
  emailNotVerified: '__email_not_verified__',
  vcRuntimeMissing: '__vc_runtime_missing__',
  signupEmailTaken: '__signup_email_taken__',
  signupInvalid: '__signup_invalid__',
  signupNetwork: '__signup_network__',
  signupServer: '__signup_server__',
  noLiveAgent: 'no live agent',
  creditsExhausted: 'kiro-credits-exhausted',
  // An SSH host that did not answer; ssh's own words follow ": ".
  hostUnreachable: '__ssh_unreachable__',
  // How the native side words a portal it cannot reach (its text is Vietnamese only).
  portalUnreachable: 'Không thể kết nối tới máy chủ. (',
} as const;

export type Marker = (typeof MARKERS)[keyof typeof MARKERS];

export function hasMarker(error: unknown, marker: Marker): boolean {
  return errorText(error).includes(marker);
}

/**
 * The native side's own words for a sign-in the portal failed without saying
 * why (a 502, say). They are Vietnamese only; the interface says it in its
 * own language instead.
 */
export const NATIVE_LOGIN_FAILED = 'Đăng nhập thất bại. Vui lòng thử lại.';

/** The sign-in failure's text key: one of the marked cases, or null for "show the text". */
export function loginErrorKey(
  error: unknown,
): 'login.invalidCredentials' | 'login.notVerified' | 'login.vcRuntimeMissing' | 'signup.error.network' | 'login.failed' | null {
  if (errorText(error).trim() === NATIVE_LOGIN_FAILED) return 'login.failed';
  if (hasMarker(error, MARKERS.invalidCredentials)) return 'login.invalidCredentials';
  if (hasMarker(error, MARKERS.portalUnreachable)) return 'signup.error.network';
  if (hasMarker(error, MARKERS.emailNotVerified)) return 'login.notVerified';
  if (hasMarker(error, MARKERS.vcRuntimeMissing)) return 'login.vcRuntimeMissing';
  return null;
}

/** The sign-up failure's text key; any failure without a known marker is a server error. */
export function signupErrorKey(
  error: unknown,
): 'signup.error.emailTaken' | 'signup.error.invalid' | 'signup.error.network' | 'signup.error.server' {
  if (hasMarker(error, MARKERS.signupEmailTaken)) return 'signup.error.emailTaken';
  if (hasMarker(error, MARKERS.signupInvalid)) return 'signup.error.invalid';
  if (hasMarker(error, MARKERS.signupNetwork)) return 'signup.error.network';
  return 'signup.error.server';
}

/** How a failed switch to a target is worded. */
export interface TargetSwitchMessage {
  key: 'target.unreachable' | 'target.switchError';
  vars: Record<string, string>;
  /** The text that fills the message's {error}; without it, `detail` does. */
  reason?: TextKey;
  /** What the native side said (ssh's own line for a host that did not answer). */
  detail: string;
}

/**
 * A host that did not answer is worded by the kind of ssh failure: a time-out
 * as the time-out it is, a host that could not be reached by its name, a
 * refused login or a changed host key as such; ssh's own line is only the
 * detail. Anything else is the switch's own error.
 */
export function targetSwitchMessage(error: unknown, host: string | null): TargetSwitchMessage {
  const text = errorText(error);
  const at = text.indexOf(MARKERS.hostUnreachable);
  if (at >= 0 && host !== null) {
    const said = text.slice(at + MARKERS.hostUnreachable.length).replace(/^:\s*/, '').trim();
    const ssh = sshFailureOf(said);
    const detail = ssh?.line || said;
    if (!ssh || ssh.kind === 'unreachable') return { key: 'target.unreachable', vars: { host }, detail };
    return { key: 'target.switchError', vars: {}, reason: sshFailureText(ssh.kind), detail };
  }
  return { key: 'target.switchError', vars: {}, detail: text };
}
