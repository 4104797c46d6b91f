-- Evidence that two files of a source belong together (RAW+JPEG, Live and
-- Motion pictures).
ALTER TABLE library_files
    ADD CONSTRAINT library_files_pair_source_unique UNIQUE (library_id, relative_path, blob_hash);

CREATE TABLE media_pair_observations (
    library_id uuid NOT NULL REFERENCES managed_libraries(library_id) ON DELETE CASCADE,
    primary_relative_path text NOT NULL,
    companion_relative_path text NOT NULL,
    pair_kind text NOT NULL,
    primary_blob_hash text NOT NULL,
    companion_blob_hash text NOT NULL,
    parser_version text NOT NULL,
    evidence_digest text NOT NULL,
    evidence jsonb NOT NULL DEFAULT '{}'::jsonb,
    observation_state text NOT NULL,
    is_current boolean NOT NULL DEFAULT true,
    observed_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, primary_relative_path, companion_relative_path, pair_kind,
                 primary_blob_hash, companion_blob_hash, parser_version, evidence_digest),
    CONSTRAINT media_pair_primary_source_fkey FOREIGN KEY (library_id, primary_relative_path, primary_blob_hash)
        REFERENCES library_files(library_id, relative_path, blob_hash),
    CONSTRAINT media_pair_companion_source_fkey FOREIGN KEY (library_id, companion_relative_path, companion_blob_hash)
        REFERENCES library_files(library_id, relative_path, blob_hash),
    CONSTRAINT media_pair_paths_distinct CHECK (primary_relative_path <> companion_relative_path),
    CONSTRAINT media_pair_kind_valid CHECK (pair_kind IN ('raw_jpeg', 'live_zevir', 'motion_zevir')),
    CONSTRAINT media_pair_digest_valid CHECK (evidence_digest ~ '^[0-9a-f]{64}$'),
    CONSTRAINT media_pair_parser_version_valid CHECK (
        char_length(parser_version) BETWEEN 1 AND 128
        AND btrim(parser_version) <> ''
        AND parser_version = btrim(parser_version)),
    CONSTRAINT media_pair_state_valid CHECK (observation_state IN ('candidate', 'confirmed', 'rejected'))
);

CREATE UNIQUE INDEX media_pair_one_current_idx
    ON media_pair_observations (library_id, primary_relative_path, companion_relative_path, pair_kind)
    WHERE is_current;

CREATE INDEX media_pair_primary_idx ON media_pair_observations (library_id, primary_relative_path, pair_kind);
