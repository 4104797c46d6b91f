-- The original content a thumbnail was made from; rows from before stay null
-- and do not count as made from the current original.
ALTER TABLE thumbnail_artifacts ADD COLUMN source_blob_hash text REFERENCES blobs(blob_hash);

CREATE INDEX thumbnail_artifacts_source_identity_idx
    ON thumbnail_artifacts (asset_id, source_blob_hash, tier);
