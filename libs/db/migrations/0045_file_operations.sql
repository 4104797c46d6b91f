-- Journal of file operations on a source.
CREATE TABLE file_operations (
    operation_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    library_id uuid NOT NULL REFERENCES managed_libraries(library_id) ON DELETE CASCADE,
    operation_kind text NOT NULL,
    state text NOT NULL DEFAULT 'planned',
    source_relative_path text NOT NULL,
    target_relative_path text NOT NULL,
    expected_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    sidecar_renames jsonb NOT NULL DEFAULT '[]'::jsonb,
    error text,
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    completed_at timestamptz,
    CONSTRAINT file_operations_kind CHECK (operation_kind IN ('rename', 'move', 'copy')),
    CONSTRAINT file_operations_state CHECK (state IN ('planned', 'applying', 'applied', 'failed', 'rolled_back')),
    CONSTRAINT file_operations_paths_nonempty CHECK (
        length(trim(source_relative_path)) > 0 AND length(trim(target_relative_path)) > 0),
    CONSTRAINT file_operations_completion CHECK (
        (state IN ('planned', 'applying') AND completed_at IS NULL)
        OR (state IN ('applied', 'failed', 'rolled_back') AND completed_at IS NOT NULL))
);

CREATE INDEX file_operations_space_time_idx ON file_operations (space_id, created_at DESC);
