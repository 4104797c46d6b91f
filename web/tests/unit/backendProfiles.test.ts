import { describe, expect, it } from 'vitest';
import { activateLocal, activateProfile, certificateDer, forgetProfile, listProfiles, saveProfile } from '../../src/lib/backendProfiles';
import { CommandError } from '../../src/lib/transport';
import { fakeTransport } from './fixtures';

const token = 't'.repeat(40);

describe('server profiles', () => {
  it('saves a remote profile in the record the desktop reads, token and certificate included', async () => {
    const t = fakeTransport(() => ({ id: 'p1', name: 'Home', kind: 'remote_https', endpoint: 'https://nas:8443', backendId: null, active: false, certificateDer: 'QUJD' }));
    const saved = await saveProfile(t, { name: ' Home ', endpoint: ' https://nas:8443 ', token: ` ${token}\n`, certificate: 'QUJD' }, 'p1');
    expect(saved.id).toBe('p1');
    expect(t.calls).toEqual([['save_backend_profile', { profile: {
      id: 'p1', name: 'Home', kind: 'remote_https', endpoint: 'https://nas:8443', backendId: null, token, certificateDer: 'QUJD',
    } }]]);
  });

  it('gives each new profile its own id', async () => {
    const t = fakeTransport(() => ({}));
    const form = { name: 'A', endpoint: 'https://a', token, certificate: '' };
    await saveProfile(t, form);
    await saveProfile(t, form);
    const ids = t.calls.map(([, args]) => (args.profile as { id: string }).id);
    expect(ids[0]).not.toBe(ids[1]);
    expect((t.calls[0][1].profile as { certificateDer: unknown }).certificateDer).toBeNull();
  });

  it.each([
    ['', null],
    ['  \n ', null],
    ['QUJDRA==', 'QUJDRA=='],
    ['-----BEGIN CERTIFICATE-----\r\nQUJD\r\nRA==\r\n-----END CERTIFICATE-----\r\n', 'QUJDRA=='],
    ['  -----BEGIN CERTIFICATE-----\n QUJD RA==\n-----END CERTIFICATE-----', 'QUJDRA=='],
    // Anything else goes as it stands, for the desktop to refuse in its own words.
    ['not base64!', 'notbase64!'],
  ])('stores the pasted certificate %j as %j', (pasted, der) => {
    expect(certificateDer(pasted)).toBe(der);
  });

  it('passes the desktop\'s refusal on word for word', async () => {
    const t = fakeTransport(() => { throw new CommandError('save_backend_profile', 'remote backend token must contain at least 32 characters'); });
    await expect(saveProfile(t, { name: 'A', endpoint: 'https://a', token: 'short', certificate: '' })).rejects.toThrow('remote backend token must contain at least 32 characters');
  });

  it('switches by profile id and back to the local back end', async () => {
    const t = fakeTransport((command) => (command === 'activate_backend_profile' ? { profile: { id: 'p1' }, token } : null));
    expect((await activateProfile(t, 'p1')).token).toBe(token);
    await activateLocal(t);
    expect(t.calls).toEqual([['activate_backend_profile', { profileId: 'p1' }], ['activate_local_backend', {}]]);
  });

  it.each([[true, true], [false, false], [null, false]])('forgets a profile (reply %j -> %j)', async (reply, gone) => {
    const t = fakeTransport(() => reply);
    expect(await forgetProfile(t, 'p1')).toBe(gone);
    expect(t.calls).toEqual([['forget_backend_profile', { profileId: 'p1' }]]);
  });

  it('lists no profiles for an empty reply', async () => {
    expect(await listProfiles(fakeTransport(() => null))).toEqual([]);
  });
});
