-- The place an asset's coordinates resolve to in a given places dataset.
CREATE TABLE asset_place_evidence (
    asset_id uuid PRIMARY KEY REFERENCES assets(asset_id) ON DELETE CASCADE,
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    dataset_sha256 text NOT NULL,
    place_id bigint NOT NULL,
    country_code text NOT NULL,
    admin1 text NOT NULL,
    place_name text NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT asset_place_evidence_hash CHECK (dataset_sha256 ~ '^[0-9a-f]{64}$'),
    CONSTRAINT asset_place_evidence_country CHECK (country_code ~ '^[A-Z]{2}$'),
    CONSTRAINT asset_place_evidence_name CHECK (length(place_name) > 0 AND length(admin1) > 0)
);

CREATE INDEX asset_place_evidence_group_idx
    ON asset_place_evidence (space_id, dataset_sha256, country_code, admin1, place_name, place_id);
