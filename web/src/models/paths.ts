// Paths as the remote folder browser walks them ("/"-separated, any host).

/** Runs of "/" become one, a trailing "/" goes, and nothing at all is "/". */
export function normalizeRemotePath(path: string | null | undefined): string {
  const collapsed = (path ?? '').replace(/\/+/g, '/');
  const trimmed = collapsed.length > 1 ? collapsed.replace(/\/$/, '') : collapsed;
  return trimmed === '' ? '/' : trimmed;
}

export function parentPath(path: string): string {
  const at = path.lastIndexOf('/');
  return at <= 0 ? '/' : path.slice(0, at);
}

export function joinPath(dir: string, name: string): string {
  return dir === '/' ? `/${name}` : `${dir}/${name}`;
}

/** The account banner's address, only when it is an absolute http or https address. */
export function bannerHref(url: unknown): string | null {
  if (typeof url !== 'string') return null;
  const raw = url.trim();
  if (raw === '') return null;
  try {
    const parsed = new URL(raw);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? parsed.href : null;
  } catch {
    return null;
  }
}
