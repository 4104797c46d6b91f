-- Links an accepted curation review to the batch operation that carried it out.
CREATE TABLE curation_review_operations (
    operation_id uuid PRIMARY KEY REFERENCES asset_batch_operations(operation_id) ON DELETE CASCADE,
    group_id uuid NOT NULL REFERENCES curation_groups(group_id) ON DELETE CASCADE,
    keeper_asset_id uuid NOT NULL REFERENCES assets(asset_id),
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX curation_review_operations_group_idx ON curation_review_operations (group_id, created_at DESC);
