-- Every file a scan found in a source, with what was observed of it.
CREATE TABLE library_files (
    library_id uuid NOT NULL REFERENCES managed_libraries(library_id),
    relative_path text NOT NULL,
    observed_byte_length bigint NOT NULL,
    observed_modified_unix_nanos bigint NOT NULL,
    blob_hash text REFERENCES blobs(blob_hash),
    state text NOT NULL DEFAULT 'discovered',
    first_seen_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, relative_path),
    CONSTRAINT library_files_byte_length_nonnegative CHECK (observed_byte_length >= 0),
    CONSTRAINT library_files_modified_nonnegative CHECK (observed_modified_unix_nanos >= 0),
    CONSTRAINT library_files_state CHECK (state IN ('discovered', 'hashed', 'missing', 'failed')),
    CONSTRAINT library_files_hashed_has_blob CHECK (state <> 'hashed' OR blob_hash IS NOT NULL)
);

CREATE INDEX library_files_blob_idx ON library_files (blob_hash) WHERE blob_hash IS NOT NULL;
