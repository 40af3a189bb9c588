// Addresses the front end names. They are deployment settings fixed at build
// time; texts that show them (pairing.intro, login.vcRuntimeMissing) carry the
// same values, which the tests keep in step.

/** The page on which a remote device enters a pairing code. */
export const PARTICIPANT_PAGE_URL = 'https://pair.kelvra.app';

/** Download of the Visual C++ runtime the agent CLI needs on Windows. */
export const VC_RUNTIME_URL = 'https://aka.ms/vs/17/release/vc_redist.x64.exe';
