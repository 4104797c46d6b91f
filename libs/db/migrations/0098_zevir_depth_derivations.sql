-- Corrected depth maps derived from a parent depth map with a mask, a target
-- depth and a strength.
CREATE TABLE zevir_depth_derivations (
    space_id uuid NOT NULL REFERENCES spaces(space_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL,
    source_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    parent_depth_blob_hash text NOT NULL CHECK (parent_depth_blob_hash ~ '^[0-9a-f]{64}$'),
    mask_blob_hash text NOT NULL CHECK (mask_blob_hash ~ '^[0-9a-f]{64}$'),
    output_depth_blob_hash text NOT NULL REFERENCES blobs(blob_hash),
    target_depth real NOT NULL CHECK (target_depth BETWEEN 0 AND 1),
    strength real NOT NULL CHECK (strength BETWEEN 0 AND 1),
    width integer NOT NULL CHECK (width > 0),
    height integer NOT NULL CHECK (height > 0),
    content_path text NOT NULL CHECK (length(content_path) > 0),
    created_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (space_id, asset_id, output_depth_blob_hash),
    FOREIGN KEY (asset_id, space_id) REFERENCES assets(asset_id, space_id) ON DELETE CASCADE
);

CREATE INDEX zevir_depth_derivations_parent_idx
    ON zevir_depth_derivations (space_id, asset_id, parent_depth_blob_hash, created_at DESC);
