// The sealed-blob format the desktop program opens: "QVRB", version 1, a
// 12-byte nonce, the AES-256-GCM ciphertext of the secrets JSON and its tag,
// under PBKDF2-HMAC-SHA256(machine id, salt label, 200000 rounds, 32 bytes).
import { createCipheriv, createDecipheriv, pbkdf2Sync, randomBytes } from 'node:crypto';

export const DEFAULT_SALT = 'kelvra-dunvik-v1';
export const ROUNDS = 200000;

export function saltLabel() {
  const v = process.env.KELVRA_SECRETS_SALT;
  return v ? v : DEFAULT_SALT;
}

const keyCache = new Map();
export function deriveKey(machineId, salt = saltLabel()) {
  const k = `${salt}\u0000${machineId}`;
  if (!keyCache.has(k)) keyCache.set(k, pbkdf2Sync(Buffer.from(machineId, 'utf8'), Buffer.from(salt, 'utf8'), ROUNDS, 32, 'sha256'));
  return keyCache.get(k);
}

export function secretsJson({ s1, s2, s3 = null }) {
  return JSON.stringify({ s1, s2, s3 });
}

export function seal(key, plaintext, nonce = randomBytes(12)) {
  const c = createCipheriv('aes-256-gcm', key, nonce);
  const ct = Buffer.concat([c.update(Buffer.from(plaintext, 'utf8')), c.final()]);
  return Buffer.concat([Buffer.from('QVRB', 'ascii'), Buffer.from([1]), nonce, ct, c.getAuthTag()]);
}

export function open(key, blob) {
  if (blob.length <= 32) throw new Error('the secrets blob is truncated');
  if (blob.subarray(0, 4).toString('latin1') !== 'QVRB') throw new Error('the secrets blob has an unknown magic');
  if (blob[4] !== 1) throw new Error(`the secrets blob is version ${blob[4]} but this build only understands version 1`);
  const d = createDecipheriv('aes-256-gcm', key, blob.subarray(5, 17));
  d.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([d.update(blob.subarray(17, blob.length - 16)), d.final()]).toString('utf8');
}
