-- Two assets presented as one: the primary is shown, the companion hidden.
ALTER TABLE assets
    ADD CONSTRAINT assets_space_identity_unique UNIQUE (asset_id, space_id);

CREATE TABLE media_groups (
    group_id uuid PRIMARY KEY,
    space_id uuid NOT NULL REFERENCES spaces(space_id),
    group_kind text NOT NULL,
    primary_asset_id uuid NOT NULL,
    companion_asset_id uuid NOT NULL,
    pair_observation_digest text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT media_group_kind_valid CHECK (group_kind IN ('raw_jpeg', 'live_zevir', 'motion_zevir')),
    CONSTRAINT media_group_assets_distinct CHECK (primary_asset_id <> companion_asset_id),
    CONSTRAINT media_group_digest_valid CHECK (pair_observation_digest ~ '^[0-9a-f]{64}$'),
    FOREIGN KEY (primary_asset_id, space_id) REFERENCES assets(asset_id, space_id),
    FOREIGN KEY (companion_asset_id, space_id) REFERENCES assets(asset_id, space_id),
    UNIQUE (space_id, primary_asset_id, companion_asset_id, group_kind),
    UNIQUE (space_id, companion_asset_id)
);

CREATE INDEX media_groups_primary_idx ON media_groups (space_id, primary_asset_id);
