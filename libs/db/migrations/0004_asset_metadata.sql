-- Extracted metadata, the link from files to assets, and cached thumbnails.
CREATE TABLE asset_metadata (
    asset_id uuid PRIMARY KEY REFERENCES assets(asset_id) ON DELETE CASCADE,
    mime_type text NOT NULL,
    pixel_width integer,
    pixel_height integer,
    duration_millis bigint,
    orientation smallint,
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT asset_metadata_width_positive CHECK (pixel_width IS NULL OR pixel_width > 0),
    CONSTRAINT asset_metadata_height_positive CHECK (pixel_height IS NULL OR pixel_height > 0),
    CONSTRAINT asset_metadata_duration_nonnegative CHECK (duration_millis IS NULL OR duration_millis >= 0),
    CONSTRAINT asset_metadata_orientation_positive CHECK (orientation IS NULL OR orientation > 0)
);

CREATE TABLE asset_sources (
    library_id uuid NOT NULL,
    relative_path text NOT NULL,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    linked_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (library_id, relative_path),
    FOREIGN KEY (library_id, relative_path) REFERENCES library_files(library_id, relative_path) ON DELETE CASCADE
);

CREATE INDEX asset_sources_asset_idx ON asset_sources (asset_id);

CREATE TABLE thumbnail_artifacts (
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    tier text NOT NULL,
    cache_path text NOT NULL,
    byte_length bigint NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (asset_id, tier),
    CONSTRAINT thumbnail_artifacts_tier CHECK (tier IN ('tiny', 'grid', 'preview')),
    CONSTRAINT thumbnail_artifacts_byte_length_nonnegative CHECK (byte_length >= 0)
);
