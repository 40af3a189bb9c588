// The two project modes. Everything that differs between decks and posters
// is reached through one of these records.

import { normalizeAspectRatio, type AspectRatio, type OpenState } from '../../models/projects/projects';
import { afterStyle, initOnboardingState, seedOnboarding, type OnboardingState } from '../../models/projects/onboarding';
import { framedPrompt, templateEditPrompt, templatePrompt, type FramedInput } from '../../models/projects/prompts';
import type { ProjectKindKey, StyleLibrary } from '../../models/projects/style';
import { loadStyleLibrary } from '../../models/projects/styles/index';
import type { IconName } from '../icons';

export interface ProjectMode {
  kind: ProjectKindKey;
  cssPrefix: ProjectKindKey;
  i18nPrefix: ProjectKindKey;
  listIcon: IconName;
  thumbCanvasWidth: number;
  thumbCanvasHeight: number;
  thumbReadyClass: 'has-deck' | 'has-poster';
  newProjectSlugPrefix: 'deck' | 'poster';
  assembleFailNoun: 'deck' | 'poster';
  defaultModeState: AspectRatio | null;
  library(): Promise<StyleLibrary>;
  prompts: {
    framed(input: FramedInput, modeState: AspectRatio | null): string;
    template(input: { slug: string; brief: string }): string;
    templateEdit(input: { slug: string; name: string; brief: string }): string;
  };
  modeStateFromOnb(onb: OnboardingState): AspectRatio | null;
  initOnboardingState(): OnboardingState;
  seedOnboarding(onb: OnboardingState, open: OpenState): void;
  stepAfterStyle: OnboardingState['step'];
}

function mode(kind: ProjectKindKey): ProjectMode {
  const deck = kind === 'slides';
  return {
    kind,
    cssPrefix: kind,
    i18nPrefix: kind,
    listIcon: deck ? 'presentation' : 'image',
    thumbCanvasWidth: deck ? 1280 : 1080,
    thumbCanvasHeight: deck ? 720 : 1440,
    thumbReadyClass: deck ? 'has-deck' : 'has-poster',
    newProjectSlugPrefix: deck ? 'deck' : 'poster',
    assembleFailNoun: deck ? 'deck' : 'poster',
    defaultModeState: deck ? null : 'a-series',
    library: () => loadStyleLibrary(kind),
    prompts: {
      framed: (input, modeState) => framedPrompt(kind, input, modeState),
      template: (input) => templatePrompt(kind, input),
      templateEdit: (input) => templateEditPrompt(kind, input),
    },
    modeStateFromOnb: (onb) => (deck ? null : normalizeAspectRatio(onb.aspectRatio)),
    initOnboardingState,
    seedOnboarding: (onb, open) => seedOnboarding(kind, onb, open),
    stepAfterStyle: afterStyle(kind),
  };
}

export const slidesMode: ProjectMode = mode('slides');
export const posterMode: ProjectMode = mode('poster');
