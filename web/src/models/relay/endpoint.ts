// The relay endpoint: the build's own, unless the native side was pointed at
// another (a development relay). The native side also writes that origin
// into the page's content-security policy, so asking it keeps both in step.

import { relayCommands } from '../commands';
import { NativeAddress } from '../nativeAddress';
import { RELAY_URL } from '../settings';

export const relayEndpoint = new NativeAddress(RELAY_URL, () => relayCommands.endpoint(), ['wss:']);
