-- Files rendered from an edit document.
CREATE TABLE zevir_edit_artifacts (
    artifact_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    document_id uuid NOT NULL REFERENCES zevir_edit_documents(document_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    output_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    recipe_hash text NOT NULL CHECK (recipe_hash ~ '^[0-9a-fA-F]{64}$'),
    revision bigint NOT NULL CHECK (revision > 0),
    artifact_kind text NOT NULL CHECK (artifact_kind IN ('export')),
    mime_type text NOT NULL CHECK (mime_type IN ('image/png', 'image/jpeg', 'image/tiff')),
    width integer NOT NULL CHECK (width > 0),
    height integer NOT NULL CHECK (height > 0),
    cache_path text NOT NULL,
    byte_length bigint NOT NULL CHECK (byte_length >= 0),
    state text NOT NULL DEFAULT 'active' CHECK (state IN ('active', 'revoked')),
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (document_id, recipe_hash, artifact_kind)
);

CREATE INDEX zevir_edit_artifacts_asset_idx ON zevir_edit_artifacts (space_id, asset_id, created_at DESC);
