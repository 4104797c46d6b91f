-- Every content ever observed at a path. Pair observations point at a version,
-- so they stay valid after the file at the path changes.
CREATE TABLE library_file_versions (
    library_id uuid NOT NULL REFERENCES managed_libraries(library_id) ON DELETE CASCADE,
    relative_path text NOT NULL,
    blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    first_seen_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, relative_path, blob_hash)
);

INSERT INTO library_file_versions (library_id, relative_path, blob_hash)
SELECT library_id, relative_path, blob_hash
FROM library_files
WHERE blob_hash IS NOT NULL
ON CONFLICT DO NOTHING;

INSERT INTO library_file_versions (library_id, relative_path, blob_hash)
SELECT library_id, primary_relative_path, primary_blob_hash
FROM media_pair_observations
ON CONFLICT DO NOTHING;

INSERT INTO library_file_versions (library_id, relative_path, blob_hash)
SELECT library_id, companion_relative_path, companion_blob_hash
FROM media_pair_observations
ON CONFLICT DO NOTHING;

CREATE INDEX library_file_versions_path_idx ON library_file_versions (library_id, relative_path);

ALTER TABLE media_pair_observations
    DROP CONSTRAINT media_pair_primary_source_fkey,
    DROP CONSTRAINT media_pair_companion_source_fkey,
    ADD CONSTRAINT media_pair_primary_version_fkey
        FOREIGN KEY (library_id, primary_relative_path, primary_blob_hash)
        REFERENCES library_file_versions(library_id, relative_path, blob_hash),
    ADD CONSTRAINT media_pair_companion_version_fkey
        FOREIGN KEY (library_id, companion_relative_path, companion_blob_hash)
        REFERENCES library_file_versions(library_id, relative_path, blob_hash);
