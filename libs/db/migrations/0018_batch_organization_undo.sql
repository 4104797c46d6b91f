-- Undoable batch edits: each records the members' previous values.
ALTER TABLE assets
    ADD COLUMN organization_version bigint NOT NULL DEFAULT 0,
    ADD CONSTRAINT assets_organization_version_nonnegative CHECK (organization_version >= 0);

CREATE TABLE asset_batch_operations (
    operation_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    action text NOT NULL,
    target_value boolean NOT NULL,
    state text NOT NULL DEFAULT 'applied',
    selected_count integer NOT NULL,
    changed_count integer NOT NULL,
    restored_count integer,
    conflicted_count integer,
    created_at timestamptz NOT NULL DEFAULT now(),
    undone_at timestamptz,
    CONSTRAINT asset_batch_operations_action CHECK (action IN ('favorite', 'archive')),
    CONSTRAINT asset_batch_operations_state CHECK (state IN ('applied', 'undone')),
    CONSTRAINT asset_batch_operations_counts CHECK (
        selected_count > 0 AND changed_count >= 0 AND changed_count <= selected_count
        AND (restored_count IS NULL OR restored_count >= 0)
        AND (conflicted_count IS NULL OR conflicted_count >= 0))
);

CREATE INDEX asset_batch_operations_latest_applied_idx
    ON asset_batch_operations (space_id, created_at DESC, operation_id DESC)
    WHERE state = 'applied' AND changed_count > 0;

CREATE TABLE asset_batch_operation_members (
    operation_id uuid NOT NULL REFERENCES asset_batch_operations(operation_id) ON DELETE CASCADE,
    asset_id uuid NOT NULL REFERENCES assets(asset_id) ON DELETE CASCADE,
    previous_value boolean NOT NULL,
    applied_version bigint NOT NULL,
    changed boolean NOT NULL,
    PRIMARY KEY (operation_id, asset_id),
    CONSTRAINT asset_batch_operation_members_version_nonnegative CHECK (applied_version >= 0)
);

CREATE INDEX asset_batch_operation_members_asset_idx ON asset_batch_operation_members (asset_id, operation_id);
