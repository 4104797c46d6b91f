-- Root tables of the catalog: spaces own everything, blobs identify stored
-- bytes by their SHA-256, assets are the catalogued originals.
CREATE EXTENSION IF NOT EXISTS vector;

CREATE TABLE spaces (
    space_id uuid PRIMARY KEY,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE blobs (
    blob_hash text PRIMARY KEY,
    byte_length bigint,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT blobs_sha256_shape CHECK (blob_hash ~ '^[0-9a-f]{64}$'),
    CONSTRAINT blobs_byte_length_nonnegative CHECK (byte_length IS NULL OR byte_length >= 0)
);

CREATE TABLE assets (
    asset_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    original_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    media_kind text NOT NULL,
    imported_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT assets_media_kind CHECK (media_kind IN ('image', 'video', 'live_zevir', 'raw_image')),
    UNIQUE (space_id, original_blob_hash)
);

CREATE INDEX assets_space_imported_idx ON assets (space_id, imported_at DESC, asset_id);
