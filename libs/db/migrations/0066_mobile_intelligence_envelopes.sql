-- Analysis results computed on a phone, kept as received.
CREATE TABLE mobile_intelligence_envelopes (
    envelope_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    device_id uuid NOT NULL REFERENCES paired_devices(device_id) ON DELETE CASCADE,
    canonical_asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    result_key text NOT NULL,
    capability text NOT NULL,
    profile_id uuid NOT NULL,
    profile_version text NOT NULL,
    payload_encoding text NOT NULL,
    payload_sha256 text NOT NULL,
    envelope jsonb NOT NULL,
    computed_at timestamptz NOT NULL,
    received_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (space_id, device_id, canonical_asset_id, result_key, payload_sha256),
    CONSTRAINT mobile_intelligence_envelopes_key CHECK (btrim(result_key) <> '' AND octet_length(result_key) <= 300),
    CONSTRAINT mobile_intelligence_envelopes_hash CHECK (payload_sha256 ~ '^[0-9a-f]{64}$'),
    CONSTRAINT mobile_intelligence_envelopes_payload CHECK (jsonb_typeof(envelope) = 'object')
);

CREATE INDEX mobile_intelligence_envelopes_asset_idx
    ON mobile_intelligence_envelopes (space_id, canonical_asset_id, received_at DESC);
