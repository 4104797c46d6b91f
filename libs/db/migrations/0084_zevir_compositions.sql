-- Multi-image compositions (HDR, panorama, focus stack) and their output.
CREATE TABLE zevir_compositions (
    composition_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    primary_asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    kind text NOT NULL CHECK (kind IN ('hdr', 'panorama', 'hdr_panorama', 'focus_stack')),
    document jsonb NOT NULL CHECK (jsonb_typeof(document) = 'object'),
    output_blob_hash text REFERENCES blobs(blob_hash),
    output_path text,
    state text NOT NULL DEFAULT 'draft'
        CHECK (state IN ('draft', 'queued', 'running', 'complete', 'failed', 'revoked')),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX zevir_compositions_space_idx ON zevir_compositions (space_id, updated_at DESC, composition_id);

CREATE INDEX zevir_compositions_primary_asset_idx
    ON zevir_compositions (space_id, primary_asset_id, updated_at DESC);
