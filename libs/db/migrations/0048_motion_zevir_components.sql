-- Where the embedded video of a Motion picture lies in its original file.
ALTER TABLE assets
    ADD CONSTRAINT assets_blob_identity_unique UNIQUE (asset_id, original_blob_hash);

CREATE TABLE motion_zevir_components (
    component_id uuid PRIMARY KEY,
    asset_id uuid NOT NULL,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    parser_version text NOT NULL,
    evidence_digest text NOT NULL,
    evidence jsonb NOT NULL,
    primary_mime_type text NOT NULL,
    video_mime_type text NOT NULL,
    video_codec text NOT NULL,
    video_offset bigint NOT NULL,
    video_length bigint NOT NULL,
    presentation_timestamp_us bigint,
    is_current boolean NOT NULL DEFAULT true,
    observed_at timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz NOT NULL DEFAULT now(),
    FOREIGN KEY (asset_id, space_id) REFERENCES assets(asset_id, space_id) ON DELETE CASCADE,
    FOREIGN KEY (asset_id, source_blob_hash) REFERENCES assets(asset_id, original_blob_hash) ON DELETE CASCADE,
    CONSTRAINT motion_zevir_parser_version_valid CHECK (
        char_length(parser_version) BETWEEN 1 AND 128
        AND btrim(parser_version) <> ''
        AND parser_version = btrim(parser_version)),
    CONSTRAINT motion_zevir_evidence_digest_valid CHECK (evidence_digest ~ '^[0-9a-f]{64}$'),
    CONSTRAINT motion_zevir_primary_mime_valid CHECK (primary_mime_type IN ('image/jpeg', 'image/heic', 'image/avif')),
    CONSTRAINT motion_zevir_video_mime_valid CHECK (video_mime_type IN ('video/mp4', 'video/quicktime')),
    CONSTRAINT motion_zevir_video_codec_valid CHECK (video_codec IN ('h264', 'hevc', 'av1')),
    CONSTRAINT motion_zevir_range_valid CHECK (
        video_offset >= 0 AND video_length > 0
        AND video_offset <= 9223372036854775807 - video_length),
    CONSTRAINT motion_zevir_timestamp_valid CHECK (
        presentation_timestamp_us IS NULL OR presentation_timestamp_us >= -1),
    UNIQUE (asset_id, source_blob_hash, parser_version, evidence_digest)
);

CREATE UNIQUE INDEX motion_zevir_components_one_current_idx ON motion_zevir_components (asset_id)
    WHERE is_current;

CREATE INDEX motion_zevir_components_space_idx
    ON motion_zevir_components (space_id, observed_at DESC, component_id);
