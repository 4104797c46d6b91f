-- An asset leads at most one group of each kind.
ALTER TABLE media_groups
    ADD CONSTRAINT media_groups_primary_kind_unique UNIQUE (space_id, primary_asset_id, group_kind);
