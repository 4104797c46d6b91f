-- What was read from XMP and AAE sidecars, one row per content and reader version.
ALTER TABLE jobs DROP CONSTRAINT jobs_kind;

ALTER TABLE jobs ADD CONSTRAINT jobs_kind CHECK (kind IN (
    'import_scan', 'hash_asset', 'extract_metadata', 'generate_thumbnail',
    'analyze_curation_asset', 'observe_sidecar'));

CREATE TABLE sidecar_observations (
    library_id uuid NOT NULL REFERENCES managed_libraries(library_id) ON DELETE CASCADE,
    relative_path text NOT NULL,
    blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    parser_version text NOT NULL,
    primary_relative_path text NOT NULL,
    sidecar_kind text NOT NULL,
    observed_byte_length bigint NOT NULL,
    observed_modified_unix_nanos bigint NOT NULL,
    result_payload_sha256 text NOT NULL,
    metadata jsonb NOT NULL DEFAULT '{}'::jsonb,
    observation_state text NOT NULL,
    is_current boolean NOT NULL DEFAULT true,
    observed_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, relative_path, blob_hash, parser_version),
    CONSTRAINT sidecar_parser_version_valid CHECK (
        char_length(parser_version) BETWEEN 1 AND 128
        AND btrim(parser_version) <> ''
        AND parser_version = btrim(parser_version)),
    CONSTRAINT sidecar_result_payload_sha256_valid CHECK (result_payload_sha256 ~ '^[0-9a-f]{64}$'),
    CONSTRAINT sidecar_kind_valid CHECK (sidecar_kind IN ('xmp', 'aae')),
    CONSTRAINT sidecar_byte_length_nonnegative CHECK (observed_byte_length >= 0),
    CONSTRAINT sidecar_modified_nonnegative CHECK (observed_modified_unix_nanos >= 0),
    CONSTRAINT sidecar_state_valid CHECK (observation_state IN ('observed', 'changed', 'invalid'))
);

CREATE UNIQUE INDEX sidecar_observations_one_current_per_path_idx
    ON sidecar_observations (library_id, relative_path) WHERE is_current;

CREATE INDEX sidecar_observations_primary_idx ON sidecar_observations (library_id, primary_relative_path);

CREATE INDEX sidecar_observations_history_idx
    ON sidecar_observations (library_id, relative_path, observed_at DESC);
