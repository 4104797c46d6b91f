// Connecting a source on an S3-compatible store or a WebDAV server: the
// source row, its secrets in the desktop's protected store (never in the
// catalog), and its provider configuration, in that order, then a readiness
// check. The form's secrets go only to `save_source_credentials` and the
// connection test.
import type { Transport } from './transport';

export type RemoteKind = 's3-compatible' | 'webdav';

export interface RemoteForm {
  kind: RemoteKind;
  endpoint: string;
  bucket: string; // S3 only
  region: string; // S3 only; empty means the store's default
  prefix: string; // S3: key prefix; WebDAV: root folder
  accessKeyId: string;
  secretAccessKey: string;
  username: string; // WebDAV
  password: string; // WebDAV
}

export function emptyRemoteForm(kind: RemoteKind = 's3-compatible'): RemoteForm {
  return { kind, endpoint: '', bucket: '', region: '', prefix: '', accessKeyId: '', secretAccessKey: '', username: '', password: '' };
}

// What is missing before the form can be sent, as message keys.
export function remoteFormProblems(form: RemoteForm): ('endpoint' | 'endpointScheme' | 'bucket' | 'keys')[] {
  const problems: ('endpoint' | 'endpointScheme' | 'bucket' | 'keys')[] = [];
  const endpoint = form.endpoint.trim();
  if (!endpoint) problems.push('endpoint');
  else if (!/^https?:\/\//i.test(endpoint)) problems.push('endpointScheme');
  if (form.kind === 's3-compatible') {
    if (!form.bucket.trim()) problems.push('bucket');
    if (!form.accessKeyId.trim() || !form.secretAccessKey) problems.push('keys');
  }
  return problems;
}

// The typed configuration (snake_case members; optional ones left out when empty).
export function providerConfig(form: RemoteForm): Record<string, unknown> {
  const endpoint = form.endpoint.trim();
  if (form.kind === 'webdav') {
    const config: Record<string, unknown> = { type: 'webdav', endpoint };
    if (form.prefix.trim()) config.root = form.prefix.trim();
    return config;
  }
  const config: Record<string, unknown> = { type: 's3-compatible', endpoint, bucket: form.bucket.trim() };
  if (form.region.trim()) config.region = form.region.trim();
  if (form.prefix.trim()) config.prefix = form.prefix.trim();
  return config;
}

// The secrets of the form, as `save_source_credentials` takes them.
export function credentialFields(form: RemoteForm): Record<string, string> {
  if (form.kind === 'webdav') {
    const fields: Record<string, string> = {};
    if (form.username.trim()) fields.username = form.username.trim();
    if (form.password) fields.password = form.password;
    return fields;
  }
  return { accessKeyId: form.accessKeyId.trim(), secretAccessKey: form.secretAccessKey };
}

// The text the source is listed under.
export function remoteRootPath(form: RemoteForm): string {
  const endpoint = form.endpoint.trim().replace(/\/+$/, '');
  if (form.kind === 'webdav') return form.prefix.trim() ? `${endpoint}/${form.prefix.trim().replace(/^\/+/, '')}` : endpoint;
  const prefix = form.prefix.trim().replace(/^\/+/, '');
  return `${endpoint}/${form.bucket.trim()}${prefix ? `/${prefix}` : ''}`;
}

// The S3 connection test, before anything is stored.
export function connectionTestArgs(form: RemoteForm): Record<string, unknown> {
  const args: Record<string, unknown> = {
    endpoint: form.endpoint.trim(),
    bucket: form.bucket.trim(),
    accessKeyId: form.accessKeyId.trim(),
    secretAccessKey: form.secretAccessKey,
  };
  if (form.region.trim()) args.region = form.region.trim();
  if (form.prefix.trim()) args.prefix = form.prefix.trim();
  return args;
}

export interface ConnectOutcome {
  sourceId: string | null;
  // The step that failed and the command's text; null when every step passed.
  failed: { step: 'create' | 'credentials' | 'provider'; message: string } | null;
  readiness: unknown;
}

export async function connectRemoteSource(transport: Transport, form: RemoteForm): Promise<ConnectOutcome> {
  let sourceId: string | null = null;
  const fail = (step: 'create' | 'credentials' | 'provider', error: unknown): ConnectOutcome => ({
    sourceId,
    failed: { step, message: error instanceof Error ? error.message : String(error) },
    readiness: null,
  });
  try {
    sourceId = await transport.invoke<string>('create_remote_source', { rootPath: remoteRootPath(form), sourceKind: 'cloud' });
  } catch (error) {
    return fail('create', error);
  }
  const credentialRef = `source/${sourceId}`;
  const secrets = credentialFields(form);
  const hasSecrets = Object.keys(secrets).length > 0;
  if (hasSecrets) {
    try {
      await transport.invoke('save_source_credentials', { sourceId, credentialRef, ...secrets });
    } catch (error) {
      return fail('credentials', error);
    }
  }
  try {
    await transport.invoke('set_source_provider', {
      sourceId,
      provider: { providerKind: form.kind, providerConfig: providerConfig(form), ...(hasSecrets ? { credentialRef } : {}) },
    });
  } catch (error) {
    return fail('provider', error);
  }
  let readiness: unknown = null;
  try {
    readiness = await transport.invoke('source_provider_readiness', { sourceId });
  } catch (error) {
    readiness = { error: error instanceof Error ? error.message : String(error) };
  }
  return { sourceId, failed: null, readiness };
}
