-- Paired phones, pairing offers, resumable uploads, the mapping of phone asset
-- identifiers to catalog assets, and idempotent analysis requests.
CREATE TABLE paired_devices (
    device_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    display_name text NOT NULL,
    platform text NOT NULL,
    app_version text NOT NULL,
    token_sha256 bytea NOT NULL,
    paired_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    revoked_at timestamptz,
    UNIQUE (device_id, space_id),
    CONSTRAINT paired_devices_name CHECK (btrim(display_name) <> '' AND octet_length(display_name) <= 120),
    CONSTRAINT paired_devices_platform CHECK (platform IN ('ios', 'android')),
    CONSTRAINT paired_devices_version CHECK (btrim(app_version) <> '' AND octet_length(app_version) <= 40),
    CONSTRAINT paired_devices_token_hash CHECK (octet_length(token_sha256) = 32)
);

-- A token digest identifies at most one active device.
CREATE UNIQUE INDEX paired_devices_active_token_idx ON paired_devices (token_sha256)
    WHERE revoked_at IS NULL;

CREATE TABLE mobile_pairing_sessions (
    pairing_session_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    one_time_secret_sha256 bytea NOT NULL,
    tls_spki_sha256 bytea NOT NULL,
    expires_at timestamptz NOT NULL,
    claimed_device_id uuid REFERENCES paired_devices(device_id),
    claim_idempotency_key text,
    created_at timestamptz NOT NULL DEFAULT now(),
    claimed_at timestamptz,
    cancelled_at timestamptz,
    CONSTRAINT mobile_pairing_secret_hash CHECK (octet_length(one_time_secret_sha256) = 32),
    CONSTRAINT mobile_pairing_spki_hash CHECK (octet_length(tls_spki_sha256) = 32),
    CONSTRAINT mobile_pairing_idempotency CHECK (
        claim_idempotency_key IS NULL
        OR (btrim(claim_idempotency_key) <> '' AND octet_length(claim_idempotency_key) <= 200)),
    CONSTRAINT mobile_pairing_claim_shape CHECK (
        (claimed_device_id IS NULL AND claim_idempotency_key IS NULL AND claimed_at IS NULL)
        OR (claimed_device_id IS NOT NULL AND claim_idempotency_key IS NOT NULL AND claimed_at IS NOT NULL))
);

CREATE INDEX mobile_pairing_sessions_open_idx ON mobile_pairing_sessions (space_id, expires_at)
    WHERE claimed_device_id IS NULL AND cancelled_at IS NULL;

CREATE TABLE mobile_sync_uploads (
    upload_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    device_id uuid NOT NULL,
    idempotency_key text NOT NULL,
    client_asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    byte_length bigint NOT NULL,
    media_kind text NOT NULL,
    file_name text NOT NULL,
    content_type text NOT NULL,
    captured_at timestamptz,
    modified_at timestamptz NOT NULL,
    chunk_bytes integer NOT NULL,
    temp_relative_path text NOT NULL,
    next_offset bigint NOT NULL DEFAULT 0,
    revision bigint NOT NULL DEFAULT 1,
    state text NOT NULL DEFAULT 'receiving',
    last_error text,
    commit_id uuid UNIQUE,
    commit_idempotency_key text,
    committed_at timestamptz,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (space_id, device_id, idempotency_key),
    CONSTRAINT mobile_sync_uploads_device_space_fkey FOREIGN KEY (device_id, space_id)
        REFERENCES paired_devices(device_id, space_id),
    CONSTRAINT mobile_sync_uploads_idempotency CHECK (
        btrim(idempotency_key) <> '' AND octet_length(idempotency_key) <= 200),
    CONSTRAINT mobile_sync_uploads_hash CHECK (source_blob_hash ~ '^[0-9a-f]{64}$'),
    CONSTRAINT mobile_sync_uploads_size CHECK (byte_length BETWEEN 1 AND 1099511627776),
    CONSTRAINT mobile_sync_uploads_kind CHECK (media_kind IN ('image', 'video', 'live_zevir', 'raw_image')),
    CONSTRAINT mobile_sync_uploads_file_name CHECK (
        btrim(file_name) <> '' AND octet_length(file_name) <= 255
        AND file_name NOT LIKE '%/%' AND file_name NOT LIKE '%\\%'),
    CONSTRAINT mobile_sync_uploads_content_type CHECK (
        btrim(content_type) <> '' AND octet_length(content_type) <= 120),
    CONSTRAINT mobile_sync_uploads_chunk_size CHECK (chunk_bytes BETWEEN 262144 AND 8388608),
    CONSTRAINT mobile_sync_uploads_temp_path CHECK (
        btrim(temp_relative_path) <> '' AND octet_length(temp_relative_path) <= 500
        AND temp_relative_path NOT LIKE '/%' AND temp_relative_path NOT LIKE '\\%'
        AND temp_relative_path NOT LIKE '%..%'),
    CONSTRAINT mobile_sync_uploads_offset CHECK (next_offset BETWEEN 0 AND byte_length),
    CONSTRAINT mobile_sync_uploads_revision CHECK (revision > 0),
    CONSTRAINT mobile_sync_uploads_state CHECK (state IN ('receiving', 'blob_available', 'committed', 'failed')),
    CONSTRAINT mobile_sync_uploads_commit_shape CHECK (
        (state = 'committed' AND commit_id IS NOT NULL AND commit_idempotency_key IS NOT NULL AND committed_at IS NOT NULL)
        OR (state <> 'committed' AND commit_id IS NULL AND commit_idempotency_key IS NULL AND committed_at IS NULL)),
    CONSTRAINT mobile_sync_uploads_commit_idempotency CHECK (
        commit_idempotency_key IS NULL
        OR (btrim(commit_idempotency_key) <> '' AND octet_length(commit_idempotency_key) <= 200))
);

CREATE INDEX mobile_sync_uploads_resume_idx ON mobile_sync_uploads (space_id, device_id, updated_at)
    WHERE state IN ('receiving', 'blob_available');

CREATE TABLE mobile_asset_identity_mappings (
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    device_id uuid NOT NULL,
    client_asset_id uuid NOT NULL,
    canonical_asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (space_id, device_id, client_asset_id),
    CONSTRAINT mobile_asset_mapping_device_space_fkey FOREIGN KEY (device_id, space_id)
        REFERENCES paired_devices(device_id, space_id),
    CONSTRAINT mobile_asset_mapping_asset_space_fkey FOREIGN KEY (canonical_asset_id, space_id)
        REFERENCES assets(asset_id, space_id) ON DELETE CASCADE,
    CONSTRAINT mobile_asset_mapping_source_fkey FOREIGN KEY (canonical_asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE
);

CREATE INDEX mobile_asset_identity_source_idx
    ON mobile_asset_identity_mappings (space_id, device_id, source_blob_hash);

CREATE TABLE mobile_intelligence_requests (
    request_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    device_id uuid NOT NULL,
    idempotency_key text NOT NULL,
    client_asset_id uuid NOT NULL,
    canonical_asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    request_payload_sha256 text NOT NULL,
    response jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (space_id, device_id, idempotency_key),
    CONSTRAINT mobile_intelligence_device_space_fkey FOREIGN KEY (device_id, space_id)
        REFERENCES paired_devices(device_id, space_id),
    CONSTRAINT mobile_intelligence_mapping_fkey FOREIGN KEY (space_id, device_id, client_asset_id)
        REFERENCES mobile_asset_identity_mappings(space_id, device_id, client_asset_id),
    CONSTRAINT mobile_intelligence_asset_source_fkey FOREIGN KEY (canonical_asset_id, space_id, source_blob_hash)
        REFERENCES assets(asset_id, space_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT mobile_intelligence_idempotency CHECK (
        btrim(idempotency_key) <> '' AND octet_length(idempotency_key) <= 200),
    CONSTRAINT mobile_intelligence_payload_hash CHECK (request_payload_sha256 ~ '^[0-9a-f]{64}$')
);
