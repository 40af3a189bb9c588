// A throw-away CA and a server certificate it signed for 127.0.0.1,
// localhost and the hosted services' test hosts, made with openssl in a folder of the caller's. Clients trust the
// CA file (the bridge through KELVRA_DUNVIK_CA_FILE); nothing turns
// verification off.
//   node certs.mjs DIR     writes DIR/ca.pem, DIR/server.pem, DIR/server.key
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { HOSTED_DOMAIN, HOSTED_SERVICES, hostedHost } from './services.mjs';

// The ten services' own hosts under the test domain (curl resolves every
// *.localhost name to the loopback address itself).
const HOSTED_NAMES = ['*.' + HOSTED_DOMAIN, ...HOSTED_SERVICES.map((s) => hostedHost(s.id))];

function openssl(args, cwd) {
  execFileSync('openssl', args, { cwd, stdio: ['ignore', 'ignore', 'pipe'] });
}

export function makeCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  openssl(['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=throw-away test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    '-keyout', 'ca.key', '-out', 'ca.pem'], dir);
  openssl(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', 'server.key',
    '-out', 'server.csr'], dir);
  writeFileSync(join(dir, 'server.ext'),
    `subjectAltName=IP:127.0.0.1,DNS:localhost,${HOSTED_NAMES.map((n) => 'DNS:' + n).join(',')}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  openssl(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', 'server.ext', '-out', 'server.pem'], dir);
  return {
    caFile: join(dir, 'ca.pem'),
    key: readFileSync(join(dir, 'server.key')),
    cert: readFileSync(join(dir, 'server.pem')),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  makeCertificates(process.argv[2]);
}
