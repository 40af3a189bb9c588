// One relay client per workspace, for the whole run: created when its tab is
// first shown, disposed when the tab closes or the signed-in shell ends.

import { type Target, workspaceKey } from '../targets';
import { RelayClient } from './relayClient';
import type { TransportEnv } from './transport';

const relayClients = new Map<string, RelayClient>();
let envForTests: TransportEnv | undefined;

export function getOrCreateRelayClient(target: Target, path: string): RelayClient {
  const key = workspaceKey(target, path);
  let client = relayClients.get(key);
  if (!client) {
    client = new RelayClient(target, path, envForTests);
    relayClients.set(key, client);
  }
  return client;
}

export function findRelayClient(key: string): RelayClient | undefined {
  return relayClients.get(key);
}

export function disposeRelayClient(key: string): void {
  const client = relayClients.get(key);
  if (!client) return;
  relayClients.delete(key);
  client.dispose();
}

export function disposeAllRelayClients(): void {
  for (const key of [...relayClients.keys()]) disposeRelayClient(key);
}

/** Tests give the clients they create a clock and sockets of their own. */
export function setRelayEnvForTests(env: TransportEnv | undefined): void {
  envForTests = env;
}
