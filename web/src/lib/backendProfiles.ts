// The desktop's saved server profiles. These commands belong to the desktop
// itself, so they always go over the bridge, also while the library is
// served by a remote server.
import type { Transport } from './transport';
import type { BackendProfileView, BackendSession } from './records';

export interface ProfileForm {
  name: string;
  endpoint: string;
  token: string;
  certificate: string;
}

// A pasted certificate may be PEM (armour lines around Base64) or the bare
// Base64 of the DER bytes; the desktop stores the bare Base64.
export function certificateDer(text: string): string | null {
  const body = text
    .split(/\r?\n/)
    .filter((line) => !/^-----(BEGIN|END) [A-Z0-9 ]+-----$/.test(line.trim()))
    .join('')
    .replace(/\s+/g, '');
  return body === '' ? null : body;
}

export function profileWrite(form: ProfileForm, id: string) {
  return {
    id,
    name: form.name.trim(),
    kind: 'remote_https',
    endpoint: form.endpoint.trim(),
    backendId: null,
    token: form.token.trim(),
    certificateDer: certificateDer(form.certificate),
  };
}

export function listProfiles(bridge: Transport): Promise<BackendProfileView[]> {
  return bridge.invoke<BackendProfileView[]>('backend_profiles').then((v) => v ?? []);
}

export function saveProfile(bridge: Transport, form: ProfileForm, id: string = crypto.randomUUID()): Promise<BackendProfileView> {
  return bridge.invoke<BackendProfileView>('save_backend_profile', { profile: profileWrite(form, id) });
}

export function activateProfile(bridge: Transport, profileId: string): Promise<BackendSession> {
  return bridge.invoke<BackendSession>('activate_backend_profile', { profileId });
}

export async function activateLocal(bridge: Transport): Promise<void> {
  await bridge.invoke('activate_local_backend');
}

// True when the profile was there to forget.
export async function forgetProfile(bridge: Transport, profileId: string): Promise<boolean> {
  return (await bridge.invoke<boolean>('forget_backend_profile', { profileId })) === true;
}
