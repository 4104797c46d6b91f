-- Last use of each cached thumbnail, for pruning the cache by age.
ALTER TABLE thumbnail_artifacts ADD COLUMN last_accessed_at timestamptz NOT NULL DEFAULT now();

CREATE INDEX thumbnail_artifacts_access_idx ON thumbnail_artifacts (last_accessed_at, asset_id, tier);
