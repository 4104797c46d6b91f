-- Generative-fill requests on an asset, run as queued tasks, and their candidate patches.
CREATE TABLE zevir_generation_tasks (
    task_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    input_recipe_hash text NOT NULL CHECK (input_recipe_hash ~ '^[0-9a-fA-F]{64}$'),
    mask_blob_hash text REFERENCES blobs(blob_hash),
    mode text NOT NULL CHECK (mode IN ('inpaint', 'replace', 'outpaint')),
    model_profile text NOT NULL CHECK (char_length(trim(model_profile)) BETWEEN 1 AND 160),
    prompt text,
    seed text,
    candidate_count smallint NOT NULL CHECK (candidate_count BETWEEN 1 AND 8),
    max_attempts smallint NOT NULL DEFAULT 2 CHECK (max_attempts BETWEEN 1 AND 3),
    attempt smallint NOT NULL DEFAULT 0 CHECK (attempt BETWEEN 0 AND 3),
    status text NOT NULL DEFAULT 'queued'
        CHECK (status IN ('queued', 'running', 'cancel_requested', 'completed', 'cancelled', 'failed')),
    cancellation_requested boolean NOT NULL DEFAULT false,
    error text,
    request jsonb NOT NULL CHECK (jsonb_typeof(request) = 'object'),
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    -- Every mode but outpaint needs a mask.
    CONSTRAINT zevir_generation_task_mask_check CHECK (mode = 'outpaint' OR mask_blob_hash IS NOT NULL)
);

CREATE INDEX zevir_generation_tasks_queue_idx ON zevir_generation_tasks (space_id, status, created_at, task_id);

CREATE INDEX zevir_generation_tasks_asset_idx ON zevir_generation_tasks (space_id, asset_id, updated_at DESC);

CREATE TABLE zevir_generation_candidates (
    candidate_id uuid PRIMARY KEY,
    task_id uuid NOT NULL REFERENCES zevir_generation_tasks(task_id) ON DELETE CASCADE,
    patch_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    mask_blob_hash text REFERENCES blobs(blob_hash),
    input_recipe_hash text NOT NULL CHECK (input_recipe_hash ~ '^[0-9a-fA-F]{64}$'),
    model_profile text NOT NULL CHECK (char_length(trim(model_profile)) BETWEEN 1 AND 160),
    metadata jsonb NOT NULL DEFAULT '{}'::jsonb CHECK (jsonb_typeof(metadata) = 'object'),
    created_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (task_id, candidate_id)
);

CREATE INDEX zevir_generation_candidates_task_idx
    ON zevir_generation_candidates (task_id, created_at, candidate_id);
