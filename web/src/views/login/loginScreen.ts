// The signed-out screen: sign-in, sign-up and the verification notices. The
// whole screen is rebuilt on a language change; what the user typed and a
// running sign-in survive the rebuild.

import { Disposables } from '../../base/disposables';
import { h, showFieldProblem } from '../../base/dom';
import { errorText, type Unlisten } from '../../base/ipc';
import { sessionApi } from '../../models/commands';
import { onAuthProgress } from '../../models/events';
import { onLanguageChange, translate, type TextKey } from '../../models/i18n';
import { hasMarker, loginErrorKey, MARKERS, signupErrorKey } from '../../models/markers';
import type { SessionRecord, SignInNotice } from '../../models/session';
import { portal } from '../../models/portal';
import { LOCAL_TARGET } from '../../models/targets';
import { UpdateNotifier } from '../footer/updateNotifiers';
import { icons } from '../icons';
import { languageSwitcher, type LanguageSwitcher } from '../languageSwitcher';
import { LoginProgress } from './loginProgress';

export type LoginMode = 'login' | 'signup';

/** A message shown in an error line: a text key, or a text as the native side gave it. */
type Message = { key: TextKey } | { text: string };

interface ResendState {
  email: string;
  busy: boolean;
  status: Message | null;
}

export interface LoginScreenOptions {
  /** Passed to the update notice (tests shorten its timers). */
  updateFirstCheckMs?: number;
  /** What the screen says on arrival, above the sign-in form. */
  notice?: SignInNotice;
}

export class LoginScreen {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private renderStore = new Disposables();
  private mode: LoginMode = 'login';
  private submitting = false;
  private signupSent = false;
  private lastEmail = '';
  private error: Message | null = null;
  private verification: ResendState | null = null;
  private sentResend: ResendState | null = null;
  private progress: LoginProgress | null = null;
  private progressOff: Unlisten | null = null;
  private disposed = false;
  private switcher: LanguageSwitcher | null = null;
  // One for the screen's life: a rebuild moves its button into the new top
  // bar, so a found update stays shown (it relabels itself on a change of language).
  private readonly updateButton = h('button', { class: 'btn btn--sm', type: 'button' });
  private notifier: UpdateNotifier | null = null;
  /** Which sign-in the screen waits for; a cancelled one's answer is let go. */
  private attempt = 0;
  /** Each field's own check, shown beside it until the field is edited. */
  private fieldErrors: Record<string, TextKey> = {};
  /** Field values kept across a rebuild. */
  private typed: Record<string, string> = {};
  /** The first field takes focus when a card first shows, not on every rebuild. */
  private focusFirst = true;

  constructor(
    private readonly root: HTMLElement,
    private readonly onSuccess: (session: SessionRecord) => void,
    private readonly options: LoginScreenOptions = {},
  ) {
    this.element = h('div', { class: 'login-screen' });
    this.store.add(() => this.renderStore.dispose());
    this.store.add(() => this.element.remove());
  }

  init(): void {
    this.root.replaceChildren(this.element);
    this.render();
    this.store.add(onLanguageChange(() => this.render()));
    // The reset link is drawn with the build's portal until the configured one is known.
    void portal.load().then(() => {
      if (this.disposed) return;
      this.element.querySelector<HTMLAnchorElement>('.login-forgot')?.setAttribute('href', portal.passwordResetUrl());
    });
  }

  switchMode(mode: LoginMode): void {
    this.keepTyped();
    this.mode = mode;
    this.fieldErrors = {};
    this.focusFirst = true;
    this.signupSent = false;
    this.submitting = false;
    this.error = null;
    this.sentResend = null;
    this.render();
  }

  private keepTyped(): void {
    for (const input of this.element.querySelectorAll<HTMLInputElement>('input[name]')) {
      if (input.type !== 'password') this.typed[input.name] = input.value;
    }
  }

  render(): void {
    if (this.disposed) return;
    this.keepTyped();
    // Keep the focus where the user had it across the rebuild (a field, or the language button).
    const had = document.activeElement instanceof HTMLElement && this.element.contains(document.activeElement) ? document.activeElement : null;
    const refocus = had ? { id: had.id, lang: had.classList.contains('lang-option') ? had.title : null } : null;
    this.renderStore.dispose();
    this.renderStore = new Disposables();
    this.switcher?.dispose();

    const logo = h('span', { class: 'login-logo' });
    logo.innerHTML = icons.bot(40);
    const topbar = h(
      'header',
      { class: 'login-topbar', 'data-drag-region': '' },
      h('div', { class: 'login-brand' }, logo, h('span', { class: 'login-brand-name' }, translate('app.brand'))),
      h('div', { class: 'login-topbar-slot' }, this.updateButton),
    );
    if (!this.notifier) {
      this.notifier = new UpdateNotifier(this.updateButton, { firstCheckMs: this.options.updateFirstCheckMs });
      this.notifier.start();
    }

    this.switcher = languageSwitcher({ fullLabels: true });
    let card: HTMLElement;
    if (this.mode === 'signup' && this.signupSent) card = this.sentCard();
    else if (this.mode === 'signup') card = this.signupCard();
    else card = this.loginCard();

    this.element.replaceChildren(
      topbar,
      h('main', { class: 'login-main' }, h('div', { class: 'login-column' }, card, h('div', { class: 'login-lang' }, this.switcher.element))),
    );
    if (this.focusFirst && !this.submitting) {
      this.focusFirst = false;
      card.querySelector<HTMLElement>('input, button')?.focus();
    } else if (refocus) {
      const again = [...this.element.querySelectorAll<HTMLElement>('[id], .lang-option')].find((el) =>
        refocus.lang !== null ? el.classList.contains('lang-option') && el.title === refocus.lang : refocus.id !== '' && el.id === refocus.id,
      );
      again?.focus();
    }
  }

  private messageText(m: Message): string {
    return 'key' in m ? translate(m.key) : m.text;
  }

  private field(opts: {
    name: string;
    label: string;
    type: string;
    value?: string;
    placeholder?: string;
    hint?: string;
    attrs?: Record<string, string | number | boolean>;
  }): { wrap: HTMLElement; input: HTMLInputElement } {
    const id = `login-${opts.name}`;
    const input = h('input', {
      class: 'input',
      id,
      name: opts.name,
      type: opts.type,
      placeholder: opts.placeholder ?? '',
      required: true,
      ...(opts.attrs ?? {}),
    });
    input.value = opts.value ?? this.typed[opts.name] ?? '';
    const wrap = h('div', { class: 'field' }, h('label', { class: 'field-label', for: id }, opts.label), input);
    if (opts.hint) wrap.append(h('div', { class: 'field-hint' }, opts.hint));
    const problem = this.fieldErrors[opts.name];
    const message = h('div', { class: 'field-error', id: `${id}-error` });
    wrap.append(message);
    showFieldProblem(input, message, problem ? translate(problem) : null);
    // Editing the field takes its message away; the next submission checks again.
    input.addEventListener('input', () => {
      if (!this.fieldErrors[opts.name]) return;
      delete this.fieldErrors[opts.name];
      showFieldProblem(input, message, null);
    });
    return { wrap, input };
  }

  private errorLine(): HTMLElement {
    const line = h('div', { class: 'notice notice--error login-error', role: 'alert', hidden: !this.error });
    if (this.error) {
      line.append(h('span', {}, this.messageText(this.error)));
    }
    return line;
  }

  private resendArea(state: ResendState, extraClass: string, onDone: () => void): HTMLElement {
    const button = h('button', { class: 'btn btn--sm', type: 'button', disabled: state.busy }, translate(state.busy ? 'signup.resending' : 'signup.resend'));
    const status = h('div', { class: 'login-resend-status', role: 'status', hidden: !state.status }, state.status ? this.messageText(state.status) : '');
    button.addEventListener('click', () => {
      if (state.busy) return;
      state.busy = true;
      state.status = null;
      onDone();
      sessionApi
        .resendVerification(state.email)
        .then(
          () => (state.status = { key: 'signup.resent' }),
          () => (state.status = { key: 'signup.error.network' }),
        )
        .finally(() => {
          state.busy = false;
          onDone();
        });
    });
    return h('div', { class: extraClass }, button, status);
  }

  private loginCard(): HTMLElement {
    const email = this.field({
      name: 'email',
      label: translate('login.email'),
      type: 'email',
      value: this.typed.email ?? this.lastEmail,
      placeholder: translate('login.emailPlaceholder'),
      attrs: { autocomplete: 'username', spellcheck: 'false' },
    });
    const password = this.field({
      name: 'password',
      label: translate('login.password'),
      type: 'password',
      value: '',
      placeholder: '••••••••',
      attrs: { autocomplete: 'current-password' },
    });
    const submit = h(
      'button',
      { class: 'btn btn--primary btn--block login-submit', type: 'submit', disabled: this.submitting },
      this.submitting ? h('span', { class: 'spinner spinner--sm spinner--inverse' }) : null,
      translate(this.submitting ? 'login.submitting' : 'login.submit'),
    );
    const verify = h('div', { class: 'notice notice--warning login-verify', hidden: !this.verification });
    if (this.verification) {
      verify.append(
        h('div', { class: 'login-verify-body' }, h('div', {}, translate('login.notVerified')), this.resendArea(this.verification, 'login-resend', () => this.render())),
      );
    }
    const steps = h('div', { class: 'login-steps-area', hidden: !this.submitting || !this.progress });
    if (this.progress && this.submitting) steps.append(this.progress.element);
    // A portal that never answers would hold the screen for half a minute and more.
    const cancel = h('button', { class: 'btn btn--block login-cancel', type: 'button', hidden: !this.submitting }, translate('target.cancel'));
    cancel.addEventListener('click', () => this.cancelSignIn());

    // A saved sign-in that could not be read: said until the user signs in again.
    const lost = this.options.notice?.savedSignInUnreadable
      ? h('div', { class: 'notice notice--warning login-notice', role: 'status' }, translate('login.savedUnreadable'))
      : null;
    const forgot = h('a', { class: 'login-forgot', href: portal.passwordResetUrl() }, translate('login.forgot'));
    const toSignup = h('button', { class: 'btn--link btn', type: 'button' }, translate('login.signUpLink'));
    toSignup.addEventListener('click', () => this.switchMode('signup'));

    // The form's checks are ours (novalidate): the web view's own only moved the focus.
    const form = h(
      'form',
      { class: 'login-form', novalidate: true },
      email.wrap,
      h('div', { class: 'field' }, password.wrap, h('div', { class: 'login-forgot-row' }, forgot)),
      this.errorLine(),
      verify,
      steps,
      submit,
      cancel,
    );
    const onSubmit = (ev: SubmitEvent) => {
      ev.preventDefault();
      if (this.submitting || !this.checkFields({ email: email.input.value, password: password.input.value }, 'login')) return;
      void this.signIn(email.input.value, password.input.value);
    };
    form.addEventListener('submit', onSubmit);
    return h(
      'section',
      { class: 'card login-card', 'aria-labelledby': 'login-title' },
      h('h1', { class: 'login-title', id: 'login-title' }, translate('login.title')),
      h('p', { class: 'login-subtitle' }, translate('login.subtitle')),
      lost,
      form,
      h('div', { class: 'login-switch' }, h('span', {}, translate('login.noAccount')), toSignup),
    );
  }

  /** Runs the form's checks; a failing field shows its message and the first one takes focus. */
  private checkFields(values: Record<string, string>, mode: LoginMode): boolean {
    this.fieldErrors = {};
    for (const [name, value] of Object.entries(values)) {
      const problem = fieldProblem(name, value, mode);
      if (problem) this.fieldErrors[name] = problem;
    }
    // Drawn in place: a rebuild would empty the password field.
    for (const name of Object.keys(values)) {
      const input = this.element.querySelector<HTMLInputElement>(`#login-${name}`);
      const message = this.element.querySelector<HTMLElement>(`#login-${name}-error`);
      if (!input || !message) continue;
      const problem = this.fieldErrors[name];
      showFieldProblem(input, message, problem ? translate(problem) : null);
    }
    const first = Object.keys(this.fieldErrors)[0];
    if (!first) return true;
    this.element.querySelector<HTMLInputElement>(`#login-${first}`)?.focus();
    return false;
  }

  private cancelSignIn(): void {
    if (!this.submitting) return;
    // The native sign-in runs on; its answer is no longer waited for.
    this.attempt += 1;
    this.submitting = false;
    this.stopProgress();
    this.progress = null;
    this.render();
    this.element.querySelector<HTMLElement>('.login-submit')?.focus();
  }

  private async signIn(rawEmail: string, password: string): Promise<void> {
    if (this.submitting) return;
    const mine = ++this.attempt;
    const email = rawEmail.trim();
    this.lastEmail = email;
    this.typed.email = email;
    this.error = null;
    this.verification = null;
    this.submitting = true;
    this.progress = new LoginProgress();
    this.stopProgress();
    const progress = this.progress;
    await this.store.addAsync(
      onAuthProgress((line) => progress.consume(line)).then((off) => {
        this.progressOff = off;
        return () => off();
      }),
    );
    this.render();
    let session: SessionRecord;
    try {
      session = await sessionApi.login({ ...LOCAL_TARGET }, email, password);
    } catch (err) {
      if (this.disposed || mine !== this.attempt) return;
      this.submitting = false;
      this.stopProgress();
      this.progress = null;
      if (hasMarker(err, MARKERS.emailNotVerified)) {
        this.verification = { email, busy: false, status: null };
      } else {
        const key = loginErrorKey(err);
        const text = errorText(err).trim();
        this.error = key ? { key } : text ? { text } : { key: 'login.failed' };
      }
      this.render();
      return;
    }
    if (this.disposed || mine !== this.attempt) return;
    progress.markAllDone();
    this.dispose();
    this.onSuccess(session);
  }

  private signupCard(): HTMLElement {
    const email = this.field({
      name: 'email',
      label: translate('signup.email'),
      type: 'email',
      value: this.typed.email ?? this.lastEmail,
      placeholder: translate('login.emailPlaceholder'),
      attrs: { autocomplete: 'username', spellcheck: 'false' },
    });
    const password = this.field({
      name: 'password',
      label: translate('signup.password'),
      type: 'password',
      value: '',
      placeholder: '••••••••',
      hint: translate('signup.passwordHint'),
      attrs: { minlength: 8, maxlength: 128, autocomplete: 'new-password' },
    });
    const referral = this.field({
      name: 'referral',
      label: translate('signup.referral'),
      type: 'text',
      placeholder: translate('signup.referralPlaceholder'),
      attrs: { autocomplete: 'off', spellcheck: 'false' },
    });
    const submit = h(
      'button',
      { class: 'btn btn--primary btn--block login-submit', type: 'submit', disabled: this.submitting },
      this.submitting ? h('span', { class: 'spinner spinner--sm spinner--inverse' }) : null,
      translate(this.submitting ? 'signup.submitting' : 'signup.submit'),
    );
    const toLogin = h('button', { class: 'btn--link btn', type: 'button' }, translate('login.signInLink'));
    toLogin.addEventListener('click', () => this.switchMode('login'));
    const form = h('form', { class: 'login-form', novalidate: true }, email.wrap, password.wrap, referral.wrap, this.errorLine(), submit);
    form.addEventListener('submit', (ev) => {
      ev.preventDefault();
      const values = { email: email.input.value, password: password.input.value, referral: referral.input.value };
      if (this.submitting || !this.checkFields(values, 'signup')) return;
      void this.signUp(email.input.value, password.input.value, referral.input.value);
    });
    return h(
      'section',
      { class: 'card login-card', 'aria-labelledby': 'login-title' },
      h('h1', { class: 'login-title', id: 'login-title' }, translate('signup.title')),
      h('p', { class: 'login-subtitle' }, translate('signup.subtitle')),
      form,
      h('div', { class: 'login-switch' }, h('span', {}, translate('login.haveAccount')), toLogin),
    );
  }

  private async signUp(rawEmail: string, password: string, rawCode: string): Promise<void> {
    if (this.submitting) return;
    const email = rawEmail.trim();
    const code = rawCode.trim();
    this.error = null;
    this.submitting = true;
    this.typed.email = email;
    this.typed.referral = code;
    this.render();
    try {
      await sessionApi.signup(email, password, code);
    } catch (err) {
      if (this.disposed) return;
      this.submitting = false;
      this.error = { key: signupErrorKey(err) };
      this.render();
      return;
    }
    if (this.disposed) return;
    this.submitting = false;
    this.lastEmail = email;
    this.signupSent = true;
    this.focusFirst = true;
    this.sentResend = { email, busy: false, status: null };
    this.render();
  }

  private sentCard(): HTMLElement {
    const mail = h('div', { class: 'login-sent-icon' });
    mail.innerHTML = icons.mail(28);
    const back = h('button', { class: 'btn btn--primary', type: 'button' }, translate('signup.backToSignIn'));
    back.addEventListener('click', () => this.switchMode('login'));
    const resend = this.sentResend ?? (this.sentResend = { email: this.lastEmail, busy: false, status: null });
    return h(
      'section',
      { class: 'card login-card login-card--sent', 'aria-labelledby': 'login-title' },
      mail,
      h('h1', { class: 'login-title', id: 'login-title' }, translate('signup.checkEmailTitle')),
      // translate() fills the address in as text; it never becomes markup.
      h('p', { class: 'login-subtitle' }, translate('signup.checkEmailBody', { email: this.lastEmail })),
      h('div', { class: 'login-sent-actions' }, back, this.resendArea(resend, 'login-resend', () => this.render())),
    );
  }

  private stopProgress(): void {
    const off = this.progressOff;
    this.progressOff = null;
    off?.();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this.attempt += 1;
    this.stopProgress();
    this.switcher?.dispose();
    this.notifier?.dispose();
    this.store.dispose();
  }
}

// The form's own rules, as the fields' attributes state them: every field is
// required, the e-mail must have e-mail syntax (the web's own rule for type
// "email"), and a new password takes 8 to 128 characters.
const EMAIL_SYNTAX =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

export function fieldProblem(name: string, value: string, mode: LoginMode): TextKey | null {
  const trimmed = name === 'password' ? value : value.trim();
  if (trimmed === '') return 'login.fieldRequired';
  if (name === 'email' && !EMAIL_SYNTAX.test(trimmed)) return 'login.emailInvalid';
  if (name === 'password' && mode === 'signup' && value.length < 8) return 'signup.passwordTooShort';
  return null;
}
