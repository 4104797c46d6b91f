-- The assets that galleries, timelines and counts present: every asset except
-- the companion of a media group.
CREATE VIEW library_presentation_assets AS
SELECT a.asset_id,
       a.space_id,
       a.original_blob_hash,
       a.media_kind,
       a.imported_at,
       a.is_favorite,
       a.is_archived,
       a.trashed_at,
       a.timeline_at,
       a.organization_version,
       a.rating,
       a.pick_state
FROM assets a
WHERE NOT EXISTS (
    SELECT 1
    FROM media_groups g
    WHERE g.space_id = a.space_id
      AND g.companion_asset_id = a.asset_id
);

CREATE INDEX media_groups_space_companion_idx ON media_groups (space_id, companion_asset_id);
