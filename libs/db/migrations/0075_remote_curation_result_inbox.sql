-- Curation results returned by remote workers, kept until they are applied.
CREATE TABLE remote_curation_result_inbox (
    job_id uuid PRIMARY KEY REFERENCES jobs(job_id) ON DELETE CASCADE,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    worker_id uuid NOT NULL,
    asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    result jsonb NOT NULL,
    state text NOT NULL DEFAULT 'pending',
    accepted_at timestamptz NOT NULL DEFAULT now(),
    applied_at timestamptz,
    last_error text,
    CONSTRAINT remote_curation_result_state CHECK (state IN ('pending','applied')),
    CONSTRAINT remote_curation_result_object CHECK (jsonb_typeof(result)='object'),
    CONSTRAINT remote_curation_result_asset_space_fkey FOREIGN KEY (asset_id,space_id)
        REFERENCES assets(asset_id,space_id) ON DELETE CASCADE
);

CREATE INDEX remote_curation_result_pending_idx ON remote_curation_result_inbox (accepted_at,job_id)
    WHERE state='pending';
