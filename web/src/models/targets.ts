// Targets and the names the front end derives from them.

export type Target = { kind: 'local' } | { kind: 'ssh'; host: string };

export const LOCAL_TARGET: Target = { kind: 'local' };

/** "local", or "ssh:" and the host. */
export function targetIdentity(target: Target): string {
  return target.kind === 'ssh' ? `ssh:${target.host}` : 'local';
}

/** Keys every per-workspace record: target identity, "::", path. */
export function workspaceKey(target: Target, path: string): string {
  return `${targetIdentity(target)}::${path}`;
}

export function sameTarget(a: Target, b: Target): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'ssh' && b.kind === 'ssh') return a.host === b.host;
  return true;
}

/** Last non-empty "/"-separated component, or the path itself when it has none. */
export function baseName(path: string): string {
  const parts = path.split('/').filter((p) => p.length > 0);
  return parts.length > 0 ? parts[parts.length - 1]! : path;
}

/** A value read from storage or the wire is a Target only when it has this shape. */
export function isTarget(value: unknown): value is Target {
  if (!value || typeof value !== 'object') return false;
  const v = value as { kind?: unknown; host?: unknown };
  return v.kind === 'local' || (v.kind === 'ssh' && typeof v.host === 'string');
}
