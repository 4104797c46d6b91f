-- Star ratings set on a phone, each operation applied once. A row outlives the
-- asset it rated.
CREATE TABLE mobile_manual_rating_corrections (
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    device_id uuid NOT NULL,
    operation_id uuid NOT NULL,
    client_asset_id uuid NOT NULL,
    canonical_asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL,
    rating smallint NOT NULL CHECK (rating BETWEEN 1 AND 5),
    previous_rating smallint NOT NULL CHECK (previous_rating BETWEEN 0 AND 5),
    applied_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (space_id, device_id, operation_id),
    FOREIGN KEY (device_id, space_id) REFERENCES paired_devices(device_id, space_id)
);

CREATE INDEX mobile_manual_rating_corrections_asset_idx
    ON mobile_manual_rating_corrections (space_id, canonical_asset_id, applied_at DESC);
