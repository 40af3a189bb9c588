// The question screens of a new project: style (or a custom one), for
// posters the canvas shape, the audience, and what to make. Rebuilt from
// scratch at every change of step; what the user typed lives in `onb`.

import { filterInput, h, showFieldProblem } from '../../base/dom';
import { translate } from '../../models/i18n';
import { previousStep, type OnboardingState } from '../../models/projects/onboarding';
import { slugify, slugifyWhileTyping, titleFromSlug } from '../../models/projects/names';
import { builtinSampleHtml as builtinSample, type StyleTemplates } from '../../models/projects/projectAssembly';
import { ASPECT_RATIOS } from '../../models/projects/projects';
import type { Target } from '../../models/targets';
import { icons } from '../icons';
import type { ProjectMode } from './modes';
import { liveThumbnail } from './thumbnails';

export interface OnboardingContext {
  mode: ProjectMode;
  workspace: string;
  target: Target;
  onb: OnboardingState;
  templates: StyleTemplates;
  rerender(): void;
  startGeneration(request: string): void;
  startTemplateCreation(name: string, brief: string): void;
  openTemplate(slug: string): void;
  /** False once the screen has been replaced. */
  isCurrent(): boolean;
}

function heading(c: OnboardingContext, titleKey: string, subKey: string): HTMLElement[] {
  const k = c.mode.i18nPrefix;
  return [h('h2', { class: 'project-step-title' }, translate(`${k}.${titleKey}`)), h('p', { class: 'project-step-sub' }, translate(`${k}.${subKey}`))];
}

function actions(c: OnboardingContext, primary?: HTMLButtonElement): HTMLElement {
  const back = h('button', { class: 'btn project-step-back', type: 'button' }, translate(`${c.mode.i18nPrefix}.back`));
  back.addEventListener('click', () => {
    c.onb.step = previousStep(c.mode.kind, c.onb.step);
    c.rerender();
  });
  return h('div', { class: 'project-step-actions' }, back, primary ?? null);
}

function primaryButton(label: string, icon?: string): HTMLButtonElement {
  const b = h('button', { class: 'btn btn--primary project-step-primary', type: 'button' });
  if (icon) b.innerHTML = icon;
  b.append(h('span', {}, label));
  return b;
}

function chooseStyle(c: OnboardingContext, key: string): void {
  c.onb.style = key;
  c.onb.step = c.mode.stepAfterStyle;
  c.rerender();
}

function styleCard(c: OnboardingContext, key: string, label: string, blurb: string, preview: HTMLElement | null, custom: boolean): HTMLElement {
  const k = c.mode.cssPrefix;
  const card = h(
    'button',
    { class: `${k}-style-card project-style-card${c.onb.style === key ? ' is-selected' : ''}${custom ? ' is-custom' : ''}`, type: 'button', 'data-style': key, 'aria-pressed': String(c.onb.style === key) },
    h('div', { class: 'project-style-preview' }, preview),
    custom ? h('span', { class: 'project-style-badge' }, translate(`${c.mode.i18nPrefix}.customBadge`)) : null,
    h('span', { class: 'project-style-label ellipsis', title: label }, label),
    h('span', { class: 'project-style-blurb' }, blurb),
  );
  card.addEventListener('click', () => chooseStyle(c, key));
  return card;
}

function thumbFor(c: OnboardingContext, html: string, title: string): HTMLElement {
  return liveThumbnail(html, { cssPrefix: c.mode.cssPrefix, canvasWidth: c.mode.thumbCanvasWidth, canvasHeight: c.mode.thumbCanvasHeight, title });
}

function styleStep(c: OnboardingContext): HTMLElement {
  const k = c.mode.i18nPrefix;
  const grid = h('div', { class: 'project-style-grid', role: 'list' });
  const ownCard = h(
    'button',
    { class: 'project-style-card project-style-own', type: 'button' },
    h('div', { class: 'project-style-own-icon' }),
    h('span', { class: 'project-style-label' }, translate(`${k}.createTemplate`)),
    h('span', { class: 'project-style-blurb' }, translate(`${k}.createTemplateSub`)),
  );
  ownCard.querySelector('.project-style-own-icon')!.innerHTML = icons.sparkle(28);
  ownCard.addEventListener('click', () => {
    c.onb.step = 'template';
    c.rerender();
  });
  grid.append(ownCard);
  void c.mode.library().then((lib) => {
    if (!c.isCurrent()) return;
    const cards = lib.styleKeys.map((key) =>
      styleCard(c, key, translate(`${k}.style.${key}.label`), translate(`${k}.style.${key}.blurb`), thumbFor(c, builtinSample(lib, key), key), false),
    );
    ownCard.before(...cards);
  });
  void c.templates.listCustomStyles(c.workspace, c.target).then((slugs) => {
    if (!c.isCurrent()) return;
    for (const slug of slugs) ownCard.before(customCard(c, slug));
  });
  return h('div', { class: 'project-step' }, ...heading(c, 'stepStyleTitle', 'stepStyleSub'), grid);
}

function customCard(c: OnboardingContext, slug: string): HTMLElement {
  const k = c.mode.i18nPrefix;
  const card = styleCard(c, slug, titleFromSlug(slug), translate(`${k}.customStyleBlurb`), null, true);
  const pencil = h('button', { class: 'icon-btn icon-btn--sm project-style-edit', type: 'button' });
  pencil.innerHTML = icons.edit(14);
  const label = (name: string) => {
    pencil.title = translate(`${k}.editTemplateLabel`, { name });
    pencil.setAttribute('aria-label', pencil.title);
  };
  label(titleFromSlug(slug));
  pencil.addEventListener('click', (ev) => {
    ev.stopPropagation();
    c.openTemplate(slug);
  });
  void c.templates.readConfig(c.workspace, slug, c.target).then((cfg) => {
    if (!cfg.name || !c.isCurrent()) return;
    const l = card.querySelector('.project-style-label')!;
    l.textContent = cfg.name;
    l.setAttribute('title', cfg.name);
    label(cfg.name);
  });
  void c.templates.inlineCustomHtml(c.workspace, slug, c.target).then((html) => {
    if (!html || !c.isCurrent()) return;
    card.querySelector('.project-style-preview')!.append(thumbFor(c, html, slug));
  });
  return h('div', { class: 'project-style-cell', role: 'listitem' }, card, pencil);
}

function aspectStep(c: OnboardingContext): HTMLElement {
  const grid = h('div', { class: 'project-aspect-grid' });
  for (const r of ASPECT_RATIOS) {
    const big = Math.max(r.width, r.height);
    const w = Math.round((56 * r.width) / big);
    const hgt = Math.round((56 * r.height) / big);
    const shape = h('span', { class: 'project-aspect-shape', style: `width:${w}px;height:${hgt}px` });
    const card = h(
      'button',
      { class: `project-aspect-card${c.onb.aspectRatio === r.key ? ' is-selected' : ''}`, type: 'button', 'data-ratio': r.key, 'aria-pressed': String(c.onb.aspectRatio === r.key) },
      h('span', { class: 'project-aspect-box' }, shape),
      h('span', { class: 'project-aspect-label' }, translate(`poster.aspectRatio.${r.key}`)),
    );
    card.addEventListener('click', () => {
      c.onb.aspectRatio = r.key;
      c.onb.step = 'audience';
      c.rerender();
    });
    grid.append(card);
  }
  return h('div', { class: 'project-step' }, ...heading(c, 'stepAspectRatioTitle', 'stepAspectRatioSub'), grid, actions(c));
}

function area(rows: number, placeholder: string, value: string, onInput: (v: string) => void): HTMLTextAreaElement {
  const t = h('textarea', { class: 'input project-step-text', rows, placeholder });
  t.value = value;
  t.addEventListener('input', () => onInput(t.value));
  return t;
}

function audienceStep(c: OnboardingContext): HTMLElement {
  const k = c.mode.i18nPrefix;
  const message = h('div', { class: 'field-error project-step-error', id: `${c.mode.cssPrefix}-audience-error`, role: 'alert' });
  // Kept in the record, so that a redraw (a change of language) says it again.
  const showMissing = (missing: boolean) => {
    c.onb.audienceMissing = missing;
    showFieldProblem(text, message, missing ? translate(`${k}.audienceRequired`) : null);
  };
  const text = area(3, translate(`${k}.audiencePlaceholder`), c.onb.audience, (v) => {
    c.onb.audience = v;
    if (c.onb.audienceMissing && v.trim()) showMissing(false);
  });
  showMissing(c.onb.audienceMissing && !c.onb.audience.trim());
  const go = primaryButton(translate(`${k}.continue`));
  go.addEventListener('click', () => {
    const v = text.value.trim();
    if (!v) {
      showMissing(true);
      return text.focus();
    }
    c.onb.audience = v;
    c.onb.step = 'create';
    c.rerender();
  });
  requestAnimationFrame(() => text.focus());
  return h('div', { class: 'project-step' }, ...heading(c, 'stepAudienceTitle', 'stepAudienceSub'), h('div', { class: 'field' }, text, message), actions(c, go));
}

function createStep(c: OnboardingContext): HTMLElement {
  const k = c.mode.i18nPrefix;
  const text = area(5, translate(`${k}.createPlaceholder`), c.onb.request, (v) => (c.onb.request = v));
  const go = primaryButton(translate(c.mode.kind === 'slides' ? 'slides.createDeck' : 'poster.createPoster'), icons.sparkle(16));
  go.addEventListener('click', () => {
    const v = text.value.trim();
    if (!v) return text.focus();
    c.onb.request = v;
    c.startGeneration(v);
  });
  requestAnimationFrame(() => text.focus());
  return h('div', { class: 'project-step' }, ...heading(c, 'stepCreateTitle', 'stepCreateSub'), text, actions(c, go));
}

function templateStep(c: OnboardingContext): HTMLElement {
  const k = c.mode.i18nPrefix;
  const name = h('input', { class: 'input project-template-name', type: 'text', placeholder: translate(`${k}.templateNamePlaceholder`), autocomplete: 'off' });
  name.value = c.onb.templateName;
  // The screen is rebuilt on the next step change, which drops the listener with it.
  filterInput(name, slugifyWhileTyping, (v) => (c.onb.templateName = v));
  const brief = area(5, translate(`${k}.templateBriefPlaceholder`), c.onb.templateBrief, (v) => (c.onb.templateBrief = v));
  const go = primaryButton(translate(`${k}.createTemplateAction`), icons.sparkle(16));
  go.addEventListener('click', () => {
    const slug = slugify(name.value);
    const b = brief.value.trim();
    if (!slug) return name.focus();
    if (!b) return brief.focus();
    c.onb.templateName = slug;
    c.onb.templateBrief = b;
    c.startTemplateCreation(slug, b);
  });
  requestAnimationFrame(() => name.focus());
  return h('div', { class: 'project-step' }, ...heading(c, 'stepTemplateTitle', 'stepTemplateSub'), name, brief, actions(c, go));
}

export function buildOnboardingSteps(c: OnboardingContext): HTMLElement {
  const screens = { style: styleStep, 'aspect-ratio': aspectStep, audience: audienceStep, create: createStep, template: templateStep } as const;
  const step = c.mode.kind === 'slides' && c.onb.step === 'aspect-ratio' ? 'audience' : c.onb.step;
  // The audience's message belongs to one visit of its step.
  if (step !== 'audience') c.onb.audienceMissing = false;
  return h('div', { class: `${c.mode.cssPrefix}-steps project-steps`, 'data-step': step }, screens[step](c));
}
