// An address the build fixes but the native side's setting may override (a
// development portal or relay): asked of the native side once per run, and
// kept as built when it has no answer or an unusable one.

export class NativeAddress {
  private value: string;
  private loading: Promise<string> | null = null;

  constructor(
    private readonly built: string,
    private readonly ask: () => Promise<unknown>,
    private readonly protocols: readonly string[],
  ) {
    this.value = built;
  }

  current(): string {
    return this.value;
  }

  load(): Promise<string> {
    this.loading ??= this.ask().then(
      (url) => {
        if (this.usable(url)) this.value = url.replace(/\/+$/, '');
        return this.value;
      },
      () => this.value,
    );
    return this.loading;
  }

  resetForTests(): void {
    this.value = this.built;
    this.loading = null;
  }

  /** An origin with an optional path: no query or fragment to carry along. */
  private usable(value: unknown): value is string {
    if (typeof value !== 'string') return false;
    try {
      const url = new URL(value);
      return this.protocols.includes(url.protocol) && url.search === '' && url.hash === '';
    } catch {
      return false;
    }
  }
}
