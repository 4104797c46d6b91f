-- A sidecar observation names the version of the media file it was matched to.
ALTER TABLE sidecar_observations
    ADD COLUMN primary_source_relative_path text,
    ADD COLUMN primary_blob_hash text,
    ADD CONSTRAINT sidecar_primary_source_version_fkey
        FOREIGN KEY (library_id, primary_source_relative_path, primary_blob_hash)
        REFERENCES library_file_versions(library_id, relative_path, blob_hash);

CREATE INDEX sidecar_observations_source_idx
    ON sidecar_observations (library_id, primary_source_relative_path, primary_blob_hash);
