// A throw-away minisign key pair and signer (Ed25519 over the BLAKE2b-512
// digest, the "ED" form, with a signed trusted comment), in the minisign file
// formats, for the update-service stand-in and its tests.
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';

export function minisignKeyPair() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const keyId = randomBytes(8);
  const hexId = Buffer.from(keyId).reverse().toString('hex').toUpperCase();
  const publicKeyFile = `untrusted comment: minisign public key ${hexId}\n`
    + Buffer.concat([Buffer.from('Ed'), keyId, raw]).toString('base64') + '\n';
  return {
    publicKeyFile,
    // The signature file of `data` with the trusted comment `comment`.
    sign(data, comment) {
      const digest = createHash('blake2b512').update(data).digest();
      const sig = sign(null, digest, privateKey);
      const trusted = `timestamp:${Math.floor(Date.now() / 1000)}\t${comment}`;
      const global = sign(null, Buffer.concat([sig, Buffer.from(trusted)]), privateKey);
      return `untrusted comment: signature from minisign secret key\n`
        + Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64') + '\n'
        + `trusted comment: ${trusted}\n` + global.toString('base64') + '\n';
    },
  };
}
