-- Capture time, location and camera details, with range checks.
ALTER TABLE asset_metadata
    ADD COLUMN captured_at timestamptz,
    ADD COLUMN latitude double precision,
    ADD COLUMN longitude double precision,
    ADD COLUMN camera_make text,
    ADD COLUMN camera_model text,
    ADD COLUMN lens_model text,
    ADD COLUMN iso integer,
    ADD COLUMN f_number double precision,
    ADD COLUMN focal_length_mm double precision,
    ADD CONSTRAINT asset_metadata_latitude_range CHECK (latitude IS NULL OR latitude BETWEEN -90 AND 90),
    ADD CONSTRAINT asset_metadata_longitude_range CHECK (longitude IS NULL OR longitude BETWEEN -180 AND 180),
    ADD CONSTRAINT asset_metadata_iso_positive CHECK (iso IS NULL OR iso > 0),
    ADD CONSTRAINT asset_metadata_f_number_positive CHECK (f_number IS NULL OR f_number > 0),
    ADD CONSTRAINT asset_metadata_focal_length_positive CHECK (focal_length_mm IS NULL OR focal_length_mm > 0);

CREATE INDEX asset_metadata_location_idx ON asset_metadata (latitude, longitude)
    WHERE latitude IS NOT NULL AND longitude IS NOT NULL;

CREATE INDEX assets_capture_timeline_idx ON assets (space_id, imported_at DESC, asset_id DESC)
    WHERE trashed_at IS NULL AND is_archived = false;
