// Addresses the front end names. They are deployment settings fixed at build
// time; texts that show them (pairing.intro, login.vcRuntimeMissing) carry the
// same values, which the tests keep in step.

/** The page on which a remote device enters a pairing code. */
export const PARTICIPANT_PAGE_URL = 'https://pair.kelvra.app';

/** The relay service remote devices pair through (a secure WebSocket, no query). */
export const RELAY_URL = 'wss://relay.kelvra-dunvik.example';

/** Download of the Visual C++ runtime the agent CLI needs on Windows. */
export const VC_RUNTIME_URL = 'https://aka.ms/vs/17/release/vc_redist.x64.exe';

/**
 * The account portal as built; its root page is the account page and
 * "/forgot-password" under it the password-reset page. The native side's own
 * setting wins (models/portal.ts).
 */
export const PORTAL_URL = 'https://portal.kelvra.app';

/** Download pages of the container engines the sandbox card links to. */
export const ENGINE_DOWNLOAD_URLS = {
  docker: 'https://www.docker.com/products/docker-desktop/',
  podman: 'https://podman-desktop.io/downloads',
} as const;

/** How to install the OpenSSH client on Windows. */
export const OPENSSH_INSTALL_URL =
  'https://learn.microsoft.com/windows-server/administration/openssh/openssh_install_firstuse';
