-- A name given to one revision of an edit document.
CREATE TABLE zevir_edit_snapshots (
    snapshot_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    document_id uuid NOT NULL,
    revision bigint NOT NULL,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    name text NOT NULL CHECK (char_length(btrim(name)) BETWEEN 1 AND 120),
    created_at timestamptz NOT NULL DEFAULT now(),
    FOREIGN KEY (document_id, revision) REFERENCES zevir_edit_revisions(document_id, revision) ON DELETE CASCADE,
    UNIQUE (document_id, name)
);

CREATE INDEX zevir_edit_snapshots_document_idx ON zevir_edit_snapshots (document_id, created_at DESC, snapshot_id);
