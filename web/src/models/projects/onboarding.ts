// The answers a project's question screens collect, in memory only; those
// that matter are written to config.json when generation starts.

import { DEFAULT_ASPECT_RATIO, normalizeAspectRatio, type AspectRatio, type OpenState } from './projects';
import type { ProjectKindKey } from './style';

export type OnboardingStep = 'style' | 'aspect-ratio' | 'audience' | 'template' | 'create';

export interface OnboardingState {
  step: OnboardingStep;
  style: string | null;
  aspectRatio: AspectRatio;
  audience: string;
  request: string;
  templateName: string;
  templateBrief: string;
  /** "Continue" was pressed with no audience: the step says so beside its field until it is typed in. */
  audienceMissing: boolean;
}

export function initOnboardingState(): OnboardingState {
  return { step: 'style', style: null, aspectRatio: DEFAULT_ASPECT_RATIO, audience: '', request: '', templateName: '', templateBrief: '', audienceMissing: false };
}

/** The step after the style: posters ask for the canvas shape first. */
export function afterStyle(kind: ProjectKindKey): OnboardingStep {
  return kind === 'poster' ? 'aspect-ratio' : 'audience';
}

/** Copies the stored answers; the step follows what is already known. */
export function seedOnboarding(kind: ProjectKindKey, onb: OnboardingState, open: OpenState): void {
  if (open.style) onb.style = open.style;
  if (kind === 'poster') onb.aspectRatio = normalizeAspectRatio(open.modeState);
  if (open.audience) onb.audience = open.audience;
  if (onb.style && onb.audience) onb.step = 'create';
  else if (onb.style) onb.step = afterStyle(kind);
}

/** Back from a step. */
export function previousStep(kind: ProjectKindKey, step: OnboardingStep): OnboardingStep {
  switch (step) {
    case 'aspect-ratio':
    case 'template':
      return 'style';
    case 'audience':
      return kind === 'poster' ? 'aspect-ratio' : 'style';
    case 'create':
      return 'audience';
    default:
      return 'style';
  }
}
