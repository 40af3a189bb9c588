// Look-ups by names that come from outside (file names, text keys, payloads).
// A plain object answers 'constructor', '__proto__' or 'toString' from its
// prototype, so such look-ups go through an own-property check.

export function hasOwnKey(record: object, key: PropertyKey): boolean {
  return Object.prototype.hasOwnProperty.call(record, key);
}

/** The record's own value under `key`, or undefined. */
export function ownValue<T>(record: Readonly<Record<string, T>>, key: string): T | undefined {
  return hasOwnKey(record, key) ? record[key] : undefined;
}
