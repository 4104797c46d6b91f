-- Named lines of editing inside one document; revisions remember their branch.
CREATE TABLE zevir_edit_branches (
    branch_id uuid PRIMARY KEY,
    document_id uuid NOT NULL REFERENCES zevir_edit_documents(document_id) ON DELETE CASCADE,
    name text NOT NULL CHECK (char_length(btrim(name)) BETWEEN 1 AND 120),
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    head_revision bigint NOT NULL,
    parent_branch_id uuid REFERENCES zevir_edit_branches(branch_id) ON DELETE SET NULL,
    fork_revision bigint NOT NULL,
    is_active boolean NOT NULL DEFAULT false,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    FOREIGN KEY (document_id, head_revision) REFERENCES zevir_edit_revisions(document_id, revision),
    FOREIGN KEY (document_id, fork_revision) REFERENCES zevir_edit_revisions(document_id, revision),
    UNIQUE (document_id, name)
);

-- At most one active branch per document.
CREATE UNIQUE INDEX zevir_edit_branches_active_idx ON zevir_edit_branches (document_id) WHERE is_active;

CREATE INDEX zevir_edit_branches_document_idx ON zevir_edit_branches (document_id, created_at, branch_id);

ALTER TABLE zevir_edit_revisions
    ADD COLUMN branch_id uuid REFERENCES zevir_edit_branches(branch_id) ON DELETE SET NULL;
