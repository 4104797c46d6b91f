-- The current non-destructive edit of an asset and every saved revision of it.
CREATE TABLE zevir_edit_documents (
    document_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    engine text NOT NULL CHECK (engine IN ('rezederu')),
    engine_build text NOT NULL,
    revision bigint NOT NULL DEFAULT 0 CHECK (revision >= 0),
    operations jsonb NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (space_id, asset_id, engine)
);

CREATE INDEX zevir_edit_documents_asset_idx ON zevir_edit_documents (space_id, asset_id, updated_at DESC);

CREATE TABLE zevir_edit_revisions (
    document_id uuid NOT NULL REFERENCES zevir_edit_documents(document_id) ON DELETE CASCADE,
    revision bigint NOT NULL CHECK (revision > 0),
    operations jsonb NOT NULL,
    saved_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (document_id, revision)
);
