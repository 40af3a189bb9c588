// The three visible steps of a first sign-in, moved by the native progress lines.

export type StepKey = 'installing' | 'signingIn' | 'services';
export type StepState = 'pending' | 'active' | 'done';

export interface StepDef {
  key: StepKey;
  label: 'login.step.installing' | 'login.step.signingIn' | 'login.step.services';
  patterns: readonly RegExp[];
}

export const LOGIN_STEPS: readonly StepDef[] = [
  { key: 'installing', label: 'login.step.installing', patterns: [/install|download|runtime|kiro-cli|provision/i] },
  {
    key: 'signingIn',
    label: 'login.step.signingIn',
    patterns: [/sign[ -]?in|authenticat|login|verif|token|credential/i],
  },
  { key: 'services', label: 'login.step.services', patterns: [/service|mcp|config|setup|workspace|ready|complete/i] },
];

export function initialSteps(): StepState[] {
  return LOGIN_STEPS.map(() => 'pending');
}

/**
 * The step states after one progress line: the first step not yet done whose
 * patterns match becomes active and every step before it done.
 */
export function advanceSteps(states: readonly StepState[], line: string): StepState[] {
  const text = line.trim();
  const next = [...states];
  if (text === '') return next;
  const at = LOGIN_STEPS.findIndex((step, i) => next[i] !== 'done' && step.patterns.some((p) => p.test(text)));
  if (at < 0) return next;
  for (let i = 0; i < at; i++) next[i] = 'done';
  next[at] = 'active';
  return next;
}
