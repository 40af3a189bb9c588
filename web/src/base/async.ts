/**
 * Settles with the promise when it settles first; otherwise rejects when the
 * time is up. Whatever the promise does after the deadline is ignored.
 */
export function withTimeout<T>(
  promise: Promise<T>,
  ms: number,
  makeError: () => unknown = () => new Error('timed out'),
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      reject(makeError());
    }, ms);
    promise.then(
      (value) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        resolve(value);
      },
      (err) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        reject(err);
      },
    );
  });
}
