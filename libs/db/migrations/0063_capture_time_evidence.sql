-- The capture time as the original writes it, in the photographer's local time.
CREATE TABLE asset_capture_time_evidence (
    asset_id uuid PRIMARY KEY REFERENCES assets(asset_id) ON DELETE CASCADE,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    local_time text,
    offset_seconds integer,
    source_tag text NOT NULL,
    parser_version text NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT asset_capture_time_evidence_local_time_nonempty CHECK (local_time IS NULL OR length(local_time) > 0),
    CONSTRAINT asset_capture_time_evidence_source_tag_nonempty CHECK (length(source_tag) > 0),
    CONSTRAINT asset_capture_time_evidence_parser_version_nonempty CHECK (length(parser_version) > 0)
);

CREATE INDEX asset_capture_time_evidence_source_idx
    ON asset_capture_time_evidence (source_blob_hash, updated_at DESC);
