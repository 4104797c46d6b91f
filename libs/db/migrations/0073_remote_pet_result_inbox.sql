-- Pet results returned by remote workers, kept until they are applied.
CREATE TABLE remote_pet_result_inbox (
    job_id uuid PRIMARY KEY REFERENCES jobs(job_id) ON DELETE CASCADE,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    worker_id uuid NOT NULL,
    asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    detector_profile_id uuid NOT NULL,
    identity_profile_id uuid NOT NULL,
    result jsonb NOT NULL,
    state text NOT NULL DEFAULT 'pending',
    accepted_at timestamptz NOT NULL DEFAULT now(),
    applied_at timestamptz,
    last_error text,
    CONSTRAINT remote_pet_result_detector_space_fkey FOREIGN KEY (detector_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT remote_pet_result_identity_space_fkey FOREIGN KEY (identity_profile_id, space_id)
        REFERENCES model_profiles(model_profile_id, space_id),
    CONSTRAINT remote_pet_result_state CHECK (state IN ('pending','applied')),
    CONSTRAINT remote_pet_result_object CHECK (jsonb_typeof(result)='object')
);

CREATE INDEX remote_pet_result_pending_idx ON remote_pet_result_inbox (accepted_at, job_id)
    WHERE state='pending';
